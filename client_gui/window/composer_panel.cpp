// SPDX-License-Identifier: Apache-2.0
#include "client_gui/window/composer_panel.hpp"

#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QUrl>

#include "client_gui/logic/drop_paths.hpp"
#include "client_gui/logic/formatting.hpp"
#include "client_gui/logic/user_text.hpp"
#include "client_gui/system/user_folders.hpp"
#include "client_gui/window/keyboard.hpp"
#include "client_gui/window/look.hpp"
#include "client_gui/window/palette.hpp"
#include "client_gui/window/panel_host.hpp"
#include "velorin/session/session.hpp"

namespace velorin {

using namespace detail;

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
    // drop_zone is only compared with the watched object and is not owned. Both callbacks run
    // inside the event being filtered.
    DropFilter(QObject* parent, std::function<void(const QMimeData&)> on_drop, QObject* drop_zone,
               std::function<void()> on_click)
        : QObject(parent),
          on_drop_(std::move(on_drop)),
          drop_zone_(drop_zone),
          on_click_(std::move(on_click)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            // One cast serves both events because QDragEnterEvent derives from QDragMoveEvent. The
            // drop below applies the same test, so what was accepted while hovering is also taken
            // on release. A false result leaves the event to the widget.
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
                // The data belongs to the drop event, so the callback has to read what it needs
                // before it returns.
                on_drop_(*drop->mimeData());
                return true;
            }
            // Only a left press on the drop zone is used up here. Presses on other widgets with
            // this filter pass through, so the Attach button and the message input keep working as
            // usual.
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

// Lays out the drop zone, Attach, the message box and Send in one row, with the progress line
// below, and then connects them. Sending, choosing and dropping all go through host_.run_command.
// The host is held by reference and must outlive the panel.
ComposerPanel::ComposerPanel(PanelHost& host, QWidget* parent) : QWidget(parent), host_(host) {
    setObjectName(QStringLiteral("composerPanel"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);

    frame_ = painted_frame(this, "composerFrame", BG);
    auto* layout = new QGridLayout(frame_);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(0);
    layout->setColumnStretch(2, 1);

    drop_zone_ =
        plain_label(frame_, QStringLiteral("Drop files"), PANEL, MUTED, ui_font(9, true), 12, 12);
    drop_zone_->setObjectName(QStringLiteral("dropZone"));
    drop_zone_->setAlignment(Qt::AlignCenter);
    // The 2 * 12 counts the 12 given to plain_label above once for each side, so the two have to
    // change together.
    drop_zone_->setFixedWidth(chars_width(drop_zone_, 11) + 2 * 12);
    drop_zone_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    layout->addLayout(padded(drop_zone_, 0, 0, 10, 0), 0, 0);

    attach_button_ = flat_button(frame_, QStringLiteral("Attach"), PANEL_ALT, nullptr, 9);
    attach_button_->setObjectName(QStringLiteral("attachButton"));
    attach_button_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    layout->addLayout(padded(attach_button_, 0, 0, 10, 0), 0, 1);

    message_box_ = painted_frame(frame_, "messageBox", INPUT, BORDER);
    auto* box_layout = new QGridLayout(message_box_);
    // The input has no border of its own; the one-pixel margin keeps it from covering the edge of
    // the box around it.
    box_layout->setContentsMargins(1, 1, 1, 1);
    box_layout->setColumnStretch(0, 1);
    message_input_ = new QPlainTextEdit(message_box_);
    message_input_->setObjectName(QStringLiteral("messageInput"));
    message_input_->setFont(ui_font(10));
    message_input_->setFrameShape(QFrame::NoFrame);
    message_input_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    message_input_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Tab moves on to the next control and does not type a tab character, so the keyboard can
    // leave the input.
    message_input_->setTabChangesFocus(true);
    message_input_->document()->setDocumentMargin(0);
    message_input_->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none; padding: 8px "
                       "10px; selection-background-color: %3; selection-color: %2; }")
            .arg(colour_text(INPUT), colour_text(TEXT), colour_text(ACCENT)) +
        scroll_bar_look());
    // Three lines of text plus the 8px padding from the style sheet above and below: a line
    // spacing of 16 gives 3 * 16 + 2 * 8 = 64. The document margin was set to 0 above and so adds
    // nothing.
    message_input_->setFixedHeight(3 * QFontMetrics(message_input_->font()).lineSpacing() + 2 * 8);
    // The filter sees a key press before the editor does, which is what lets Return send the
    // message.
    message_input_->installEventFilter(this);
    box_layout->addWidget(message_input_, 0, 0);
    layout->addWidget(message_box_, 0, 2);

    send_button_ = flat_button(frame_, QStringLiteral("Send"), ACCENT, nullptr, 10);
    send_button_->setObjectName(QStringLiteral("sendButton"));
    send_button_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    layout->addLayout(padded(send_button_, 10, 0, 0, 0), 0, 3);
    grid->addWidget(frame_, 0, 0);

    progress_ = plain_label(this, QString(), BG, MUTED, ui_font(9), 18, 0);
    progress_->setObjectName(QStringLiteral("progressLine"));
    // Keeps one line of height while the text is empty, so the panel does not jump when progress
    // appears or is cleared.
    progress_->setMinimumHeight(QFontMetrics(progress_->font()).height());
    grid->addLayout(padded(progress_, 0, 0, 0, 10), 1, 0);

    connect(send_button_, &QPushButton::clicked, this,
            [this] { host_.run_command([this] { _send_message(); }); });
    // The inner lambda holds the dropped data by reference and so relies on run_command having run
    // it before returning. The panel is the filter's parent and deletes it.
    drop_filter_ = new DropFilter(
        this, [this](const QMimeData& data) { host_.run_command([&] { _drop_files(data); }); },
        drop_zone_, [this] { host_.run_command([this] { _choose_file(); }); });
    connect(attach_button_, &QPushButton::clicked, this,
            [this] { host_.run_command([this] { _choose_file(); }); });
    // The file picker takes files only; a right click on Attach picks a folder instead.
    attach_button_->setToolTip(QStringLiteral(
        "Click to attach files (Ctrl+O); right-click to attach a folder (Ctrl+Shift+O)."));
    attach_button_->setAccessibleName(QStringLiteral("Attach files"));
    message_input_->setToolTip(QStringLiteral(
        "Type a message (Ctrl+L). Return sends it; Shift+Return starts a new line."));
    message_input_->setAccessibleName(QStringLiteral("Message"));
    send_button_->setToolTip(QStringLiteral("Send the message (Return in the message box)."));
    send_button_->setAccessibleName(QStringLiteral("Send message"));
    drop_zone_->setToolTip(QStringLiteral("Drop files here, or click to attach them."));
    set_focus_ring_target(message_input_, message_box_);
    // Window-wide, so they work from anywhere in it.
    const auto shortcut = [this](const QKeySequence& keys, void (ComposerPanel::*method)()) {
        // The method pointer is captured by value because the connection outlives this call. The
        // shortcut is a child of the panel and goes away with it.
        connect(new QShortcut(keys, this), &QShortcut::activated, this,
                [this, method] { host_.run_command([this, method] { (this->*method)(); }); });
    };
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_O), &ComposerPanel::_choose_file);
    shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O),
             &ComposerPanel::_choose_folder_to_send);
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_L), &ComposerPanel::focus_message_input);
    // customContextMenuRequested is emitted only under this policy, so the right click for folders
    // depends on it.
    attach_button_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(attach_button_, &QWidget::customContextMenuRequested, this,
            [this] { host_.run_command([this] { _choose_folder_to_send(); }); });
    // Comes last because the filter and all its targets must exist. The drop zone needs its place
    // in this list for clicks too, since the same filter handles them.
    for (QWidget* target :
         {static_cast<QWidget*>(this), static_cast<QWidget*>(frame_),
          static_cast<QWidget*>(drop_zone_), static_cast<QWidget*>(attach_button_),
          static_cast<QWidget*>(message_box_), static_cast<QWidget*>(message_input_)}) {
        take_drops_through(target, drop_filter_);
    }
}

// Switches the two buttons only. The Return key, the shortcuts and drops stay active and are
// judged by _ready_or_warn when they are used.
void ComposerPanel::set_sending_enabled(bool enabled) {
    send_button_->setEnabled(enabled);
    attach_button_->setEnabled(enabled);
}

void ComposerPanel::focus_message_input() {
    message_input_->setFocus(Qt::ShortcutFocusReason);
}

void ComposerPanel::set_progress_text(const QString& text) {
    progress_->setText(text);
}

void ComposerPanel::clear_progress() {
    progress_->clear();
}

bool ComposerPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == message_input_ && event->type() == QEvent::KeyPress) {
        return _handle_key(static_cast<QKeyEvent*>(event));
    }
    return QWidget::eventFilter(watched, event);
}

bool ComposerPanel::_handle_key(QKeyEvent* event) {
    // Return on the main keyboard and Enter on the keypad are treated alike; any other key goes on
    // to the editor.
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
        return false;
    }
    if (event->modifiers() & Qt::ShiftModifier) {
        // The break is inserted by hand because the event is then reported as handled, which keeps
        // the editor from adding one itself. Return with any modifier but Shift sends.
        message_input_->insertPlainText(QStringLiteral("\n"));
    } else {
        host_.run_command([this] { _send_message(); });
    }
    return true;
}

// Each way of sending passes through here first. It gives true only for a ready session whose peer
// has neither left nor gone offline, and otherwise writes one line that tells the user why nothing
// happens.
bool ComposerPanel::_ready_or_warn() {
    // Both questions go to the one session fetched here, even if the shared one changes in
    // between.
    const auto current = host_.shared().session();
    if (current && current->is_ready()) {
        const PeerState peer = current->peer_state();
        if (peer != PeerState::left && peer != PeerState::offline) {
            return true;
        }
        // What is typed stays in the box for then.
        const std::string name = host_.peer_name();
        host_.write_line(name + " is away right now: try again once " + name + " is back.");
        return false;
    }
    host_.write_line("Pair with someone before chatting or sending files.");
    return false;
}

void ComposerPanel::_send_message() {
    if (!_ready_or_warn()) {
        return;
    }
    const std::string content = message_input_->toPlainText().toStdString();
    const std::string text(trim_unicode_blanks(content));
    // The session is fetched again because it may have ended since the check above.
    const auto current = host_.shared().session();
    if (text.empty() || !current) {
        return;
    }
    // The box is cleared only after the early returns, so a missing session or a peer who is away
    // does not cost the user the typed text.
    message_input_->clear();
    current->send_chat(text);
}

void ComposerPanel::_choose_file() {
    if (!_ready_or_warn()) {
        return;
    }
    // The check above comes before the dialog, so nobody picks files that cannot be sent. An empty
    // choice sends nothing.
    for (const QString& path : host_.dialogs().choose_files(window(), QString())) {
        _send_file(path.toStdString());
    }
}

void ComposerPanel::_choose_folder_to_send() {
    if (!_ready_or_warn()) {
        return;
    }
    // No value means that no folder was chosen, and nothing is sent or reported.
    if (const std::optional<QString> folder =
            host_.dialogs().choose_folder(window(), QStringLiteral("Attach a folder"), QString())) {
        _send_file(folder->toStdString());
    }
}

void ComposerPanel::_drop_files(const QMimeData& data) {
    if (!_ready_or_warn()) {
        return;
    }
    // A file manager hands over URLs; text reaches here only from the drop zone.
    std::vector<std::string> paths;
    // URLs win when a drop carries both forms, and its text is then ignored.
    if (data.hasUrls()) {
        for (const QUrl& url : data.urls()) {
            // The URL is passed on percent-encoded, so a blank in a name arrives as %20. An item
            // that yields no path is skipped, and the rest of the drop is still sent.
            if (auto path = drop_item_to_path(url.toString(QUrl::FullyEncoded).toStdString())) {
                paths.push_back(std::move(*path));
            }
        }
    } else {
        paths = extract_drop_paths(data.text().toStdString());
    }
    // The error line appears only if not a single item gave a path.
    if (paths.empty()) {
        host_.write_line("That drop did not include a readable file path.", "error");
        return;
    }
    for (const std::string& path : paths) {
        _send_file(path);
    }
}

// Takes files and folders alike and decides by what is on disk, so the picker, the folder dialog
// and drops can share it.
void ComposerPanel::_send_file(const std::string& path) {
    // Asked anew for each path, because the session may have ended while a dialog was open or
    // between two files. The remaining paths then do nothing.
    const auto running = host_.shared().session();
    if (!running) {
        return;
    }
    const std::filesystem::path file = path_from_text(path);
    std::error_code failed;
    // The system would read a name with a NUL in it only up to the NUL: another file.
    const std::filesystem::file_status status = path.find('\0') == std::string::npos
                                                    ? std::filesystem::status(file, failed)
                                                    : std::filesystem::file_status();
    // A missing file gives a "not found" status through the error_code form and no exception. A
    // name with a NUL gets a default status, which is neither file nor directory, so both end in
    // the last branch. Links are followed, so a link to a file counts as a file.
    if (std::filesystem::is_regular_file(status)) {
        // The size is only for the line in the log: if it cannot be read, 0 is shown and the file
        // is handed over all the same.
        const std::uintmax_t size = std::filesystem::file_size(file, failed);
        host_.write_file_line("You", "Sending " + path_text(file.filename()) + " (" +
                                         format_bytes(failed ? 0.0 : static_cast<double>(size)) +
                                         ")");
        running->send_file(file);
    } else if (std::filesystem::is_directory(status)) {
        // "Album/" names the folder it ends in.
        const std::filesystem::path folder = file.lexically_normal();
        // "/music/Album/" has an empty last part, so the name comes from its parent path
        // "/music/Album" and is "Album". "/music/Album/." is first normalised to "/music/Album/"
        // and gives the same.
        const std::filesystem::path name =
            folder.has_filename() ? folder.filename() : folder.parent_path().filename();
        host_.write_file_line("You", "Sending folder " + path_text(name));
        // The path goes on as it was given. The normalised form serves the name only, since
        // removing ".." by text alone can point elsewhere when links are involved.
        running->send_folder(file);
    } else {
        host_.write_line("Could not find that file: " + path, "error");
    }
}

}  // namespace velorin
