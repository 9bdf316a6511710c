#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include <QAbstractScrollArea>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTreeWidget>
#include <QUrl>

#include "client_gui/logic/drop_paths.hpp"
#include "client_gui/logic/formatting.hpp"
#include "client_gui/system/user_folders.hpp"
#include "client_gui/window/velorin_app.hpp"

namespace velorin {
namespace {

// Drags from outside the program that this filter takes on `watched`: file URLs anywhere, text
// only on the drop zone, which reads it as a list of paths. Text dropped elsewhere never names
// files to send: the message input inserts it as typed text, other widgets refuse it. Text
// dragged inside the window (from the chat log to the message input) is left to the widgets.
bool _takes_drop(const QObject* watched, const QDropEvent* drop, const QObject* drop_zone) {
    const QMimeData* data = drop->mimeData();
    if (drop->source() != nullptr || data == nullptr) {
        return false;
    }
    return data->hasUrls() || (watched == drop_zone && data->hasText());
}

// Takes file drops on every widget it is installed on, ahead of the widget's own handling (so a
// text input does not paste the dropped names), and left clicks on the drop zone.
class DropFilter final : public QObject {
  public:
    DropFilter(QObject* parent, std::function<void(const QMimeData&)> on_drop, QObject* drop_zone,
               std::function<void()> on_click)
        : QObject(parent),
          on_drop_(std::move(on_drop)),
          drop_zone_(drop_zone),
          on_click_(std::move(on_click)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove: {
                auto* drag = static_cast<QDragMoveEvent*>(event);
                if (!_takes_drop(watched, drag, drop_zone_)) {
                    return false;
                }
                drag->acceptProposedAction();
                return true;
            }
            case QEvent::Drop: {
                auto* drop = static_cast<QDropEvent*>(event);
                if (!_takes_drop(watched, drop, drop_zone_)) {
                    return false;
                }
                drop->acceptProposedAction();
                on_drop_(*drop->mimeData());
                return true;
            }
            case QEvent::MouseButtonPress:
                if (watched == drop_zone_ &&
                    static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
                    on_click_();
                    return true;
                }
                return false;
            default:
                return false;
        }
    }

  private:
    std::function<void(const QMimeData&)> on_drop_;
    QObject* drop_zone_;
    std::function<void()> on_click_;
};

}  // namespace

void VelorinApp::_setup_drops() {
    drop_filter_ = new DropFilter(
        this, [this](const QMimeData& data) { _run_command([&] { _drop_files(data); }); },
        drop_zone, [this] { _run_command([this] { _choose_file(); }); });
    drop_zone->installEventFilter(drop_filter_);
    connect(attach_button, &QPushButton::clicked, this,
            [this] { _run_command([this] { _choose_file(); }); });
    // The file picker takes files only; a right click on Attach picks a folder instead.
    attach_button->setToolTip(
        QStringLiteral("Click to attach files; right-click to attach a folder."));
    attach_button->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(attach_button, &QWidget::customContextMenuRequested, this,
            [this] { _run_command([this] { _choose_folder_to_send(); }); });

    QWidget* header = peer_label->parentWidget();
    QWidget* main_area = header->parentWidget();
    for (QWidget* target :
         {static_cast<QWidget*>(this), main_area, header, static_cast<QWidget*>(peer_label),
          static_cast<QWidget*>(fingerprint_label), static_cast<QWidget*>(chat),
          static_cast<QWidget*>(transfers_frame), static_cast<QWidget*>(transfer_box),
          static_cast<QWidget*>(transfer_tree), static_cast<QWidget*>(composer_frame),
          static_cast<QWidget*>(drop_zone), static_cast<QWidget*>(attach_button),
          static_cast<QWidget*>(message_box), static_cast<QWidget*>(message_input)}) {
        _register_drop(target);
    }
}

void VelorinApp::_register_drop(QWidget* widget) {
    if (widget == nullptr) {
        return;
    }
    widget->setAcceptDrops(true);
    widget->installEventFilter(drop_filter_);
    // A scroll area gets its drags on the viewport.
    if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) {
        area->viewport()->setAcceptDrops(true);
        area->viewport()->installEventFilter(drop_filter_);
    }
}

void VelorinApp::_choose_file() {
    if (!_ready_or_warn()) {
        return;
    }
    for (const QString& path : dialogs->choose_files(this, QString())) {
        _send_file(path.toStdString());
    }
}

void VelorinApp::_choose_folder_to_send() {
    if (!_ready_or_warn()) {
        return;
    }
    if (const std::optional<QString> folder =
            dialogs->choose_folder(this, QStringLiteral("Attach a folder"), QString())) {
        _send_file(folder->toStdString());
    }
}

void VelorinApp::_drop_files(const QMimeData& data) {
    if (!_ready_or_warn()) {
        return;
    }
    // A file manager hands over URLs; text reaches here only from the drop zone.
    std::vector<std::string> paths;
    if (data.hasUrls()) {
        for (const QUrl& url : data.urls()) {
            if (auto path = drop_item_to_path(url.toString(QUrl::FullyEncoded).toStdString())) {
                paths.push_back(std::move(*path));
            }
        }
    } else {
        paths = extract_drop_paths(data.text().toStdString());
    }
    if (paths.empty()) {
        _append_system("That drop did not include a readable file path.", "error");
        return;
    }
    for (const std::string& path : paths) {
        _send_file(path);
    }
}

void VelorinApp::_send_file(const std::string& path) {
    const auto running = session();
    if (!running) {
        return;
    }
    const std::filesystem::path file = path_from_text(path);
    std::error_code failed;
    // The system would read a name with a NUL in it only up to the NUL: another file.
    const std::filesystem::file_status status = path.find('\0') == std::string::npos
                                                    ? std::filesystem::status(file, failed)
                                                    : std::filesystem::file_status();
    if (std::filesystem::is_regular_file(status)) {
        const std::uintmax_t size = std::filesystem::file_size(file, failed);
        _append_file("You", "Sending " + path_text(file.filename()) + " (" +
                                format_bytes(failed ? 0.0 : static_cast<double>(size)) + ")");
        running->send_file(file);
    } else if (std::filesystem::is_directory(status)) {
        // "Album/" names the folder it ends in.
        const std::filesystem::path folder = file.lexically_normal();
        const std::filesystem::path name =
            folder.has_filename() ? folder.filename() : folder.parent_path().filename();
        _append_file("You", "Sending folder " + path_text(name));
        running->send_folder(file);
    } else {
        _append_system("Could not find that file: " + path, "error");
    }
}

}  // namespace velorin
