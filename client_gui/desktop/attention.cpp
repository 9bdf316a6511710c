// SPDX-License-Identifier: Apache-2.0
#include "client_gui/desktop/attention.hpp"

#include <QApplication>
#include <QIcon>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QWidget>

namespace velorin {

QString first_words(const std::string& text, int max_chars) {
    QString folded;
    bool blank = true;  // drops leading blanks and folds runs
    for (const QChar character : QString::fromStdString(text)) {
        const bool space = character.isSpace() || character.category() == QChar::Other_Control ||
                           character.category() == QChar::Other_Format;
        if (space) {
            if (!blank) {
                folded += QLatin1Char(' ');
            }
            blank = true;
        } else {
            folded += character;
            blank = false;
        }
    }
    folded = folded.trimmed();
    if (folded.size() <= max_chars) {
        return folded;
    }
    qsizetype cut = folded.lastIndexOf(QLatin1Char(' '), max_chars);
    if (cut <= max_chars / 2) {
        cut = max_chars;  // one long word: cut inside it rather than keep almost nothing
    }
    // Never split a surrogate pair.
    if (cut > 0 && folded.at(cut - 1).isHighSurrogate()) {
        --cut;
    }
    return folded.left(cut).trimmed() + QStringLiteral("…");
}

AttentionNote chat_attention(const std::string& peer_name, const std::string& text) {
    return {first_words(peer_name, 40), first_words(text)};
}

AttentionNote offer_attention(const std::string& peer_name, const std::string& filename) {
    return {first_words(peer_name, 40) + QStringLiteral(" sent a file"), first_words(filename)};
}

namespace {

class QtAttention final : public Attention {
  public:
    void request(QWidget* window, const AttentionNote& note) override {
        QApplication::alert(window);
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            return;
        }
        if (!tray_) {
            QIcon icon = QApplication::windowIcon();
            if (icon.isNull()) {
                icon = window->style()->standardIcon(QStyle::SP_MessageBoxInformation);
            }
            tray_ = std::make_unique<QSystemTrayIcon>(icon);
            tray_->setToolTip(QStringLiteral("Velorin Transfer"));
            QObject::connect(tray_.get(), &QSystemTrayIcon::messageClicked, window, [window] {
                window->showNormal();
                window->raise();
                window->activateWindow();
            });
            tray_->show();
        }
        tray_->showMessage(note.title, note.body, QSystemTrayIcon::Information, 6000);
    }

  private:
    std::unique_ptr<QSystemTrayIcon> tray_;
};

}  // namespace

std::shared_ptr<Attention> make_qt_attention() {
    return std::make_shared<QtAttention>();
}

}  // namespace velorin
