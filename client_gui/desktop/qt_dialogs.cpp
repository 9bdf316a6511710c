// SPDX-License-Identifier: Apache-2.0
#include <utility>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>

#include "client_gui/desktop/dialogs.hpp"
#include "client_gui/desktop/file_opener.hpp"
#include "client_gui/system/user_folders.hpp"

namespace velorin {
namespace {

// Peer-chosen names reach these boxes, so no text is ever read as markup.
void _show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    // The box lives on the stack, and exec runs its own event loop and returns once the user has
    // dismissed it, so a caller goes on only after that.
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    // Left at its default, the box would guess the format from the content; set before exec, this
    // makes a name such as "<b>x</b>" appear with its tags.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

class QtDialogs final : public Dialogs {
  public:
    void info(QWidget* parent, const QString& title, const QString& text) override {
        _show_box(parent, QMessageBox::Information, title, text);
    }
    void warning(QWidget* parent, const QString& title, const QString& text) override {
        _show_box(parent, QMessageBox::Warning, title, text);
    }
    void error(QWidget* parent, const QString& title, const QString& text) override {
        _show_box(parent, QMessageBox::Critical, title, text);
    }

    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override {
        // Built by hand because the static QMessageBox::question offers no place to set the text
        // format. Closing the box or pressing Escape counts as No, the only button with a
        // rejecting role.
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                        parent);
        box.setTextFormat(Qt::PlainText);
        return box.exec() == QMessageBox::Yes;
    }

    std::optional<QString> prompt_text(QWidget* parent, const QString& title, const QString& label,
                                       const QString& initial) override {
        QInputDialog dialog(parent);
        dialog.setWindowTitle(title);
        dialog.setLabelText(label);
        dialog.setTextValue(initial);
        // QInputDialog has no setter for the text format, so it is set on its labels directly.
        // This must follow setLabelText, as the dialog creates its label only when needed.
        for (auto* child : dialog.findChildren<QLabel*>()) {
            child->setTextFormat(Qt::PlainText);
        }
        if (dialog.exec() != QDialog::Accepted) {
            // Keeps a cancelled prompt apart from an accepted empty one, which returns an empty
            // string.
            return std::nullopt;
        }
        return dialog.textValue();
    }

    QStringList choose_files(QWidget* parent, const QString& title) override {
        return QFileDialog::getOpenFileNames(parent, title);
    }

    std::optional<QString> choose_folder(QWidget* parent, const QString& title,
                                         const QString& start_dir) override {
        const QString folder = QFileDialog::getExistingDirectory(parent, title, start_dir);
        // The picker reports cancelling as an empty string.
        if (folder.isEmpty()) {
            return std::nullopt;
        }
        // Qt gives paths with forward slashes; on Windows "C:/a/b" becomes "C:\a\b", elsewhere the
        // text stays as it is.
        return QDir::toNativeSeparators(folder);
    }

    void set_clipboard(const QString& text) override {
        QClipboard* board = QApplication::clipboard();
        board->clear();
        board->setText(text);
    }
    QString clipboard() const override { return QApplication::clipboard()->text(); }

    bool open_path(const QString& path, OpenFailed failed) override {
        // The text passes as UTF-8 through path_from_text. The result tells only whether an opener
        // was started; a later failure arrives through the callback moved along here.
        return open_with_desktop(path_from_text(path.toStdString()), std::move(failed));
    }
    bool reveal_file(const QString& path, OpenFailed failed) override {
        return reveal_in_file_manager(path_from_text(path.toStdString()), std::move(failed));
    }
};

}  // namespace

std::shared_ptr<Dialogs> make_qt_dialogs() {
    return std::make_shared<QtDialogs>();
}

}  // namespace velorin
