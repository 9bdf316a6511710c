#include <string_view>

#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>

#include "client_gui/logic/formatting.hpp"
#include "client_gui/logic/user_text.hpp"
#include "client_gui/window/palette.hpp"
#include "client_gui/window/velorin_app.hpp"

namespace velorin {
namespace {

constexpr const char* LOCAL_NAME = "#f0b232";
constexpr const char* REMOTE_NAME = "#57a6ff";

QTextCharFormat _chat_style(const char* colour, bool bold) {
    QTextCharFormat format;
    format.setForeground(QColor(colour));
    format.setFont(_ui_font(10, bold));
    return format;
}

}  // namespace

void VelorinApp::_setup_chat_styles() {
    chat_styles_ = {
        {"system", _chat_style(MUTED, false)},
        {"error", _chat_style(RED, false)},
        {"local_name", _chat_style(LOCAL_NAME, true)},
        {"remote_name", _chat_style(REMOTE_NAME, true)},
        {"message", _chat_style(TEXT, false)},
        {"file", _chat_style(GREEN, false)},
    };
}

void VelorinApp::_insert_chat(const std::string& text, const std::string& tag) {
    const auto style = chat_styles_.find(tag);
    // The log stays read-only for the user; a cursor of its own writes at the end regardless.
    QTextCursor cursor(chat->document());
    cursor.movePosition(QTextCursor::End);
    // Text, never markup: chat lines and names come from the peer.
    cursor.insertText(QString::fromStdString(text),
                      style != chat_styles_.end() ? style->second : chat_styles_.at("message"));
    if (!chat_batch_) {
        _scroll_chat_to_end();
    }
}

void VelorinApp::_scroll_chat_to_end() {
    QScrollBar* bar = chat->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void VelorinApp::_flush_chat() {
    if (!chat_batch_) {
        return;
    }
    chat_batch_->endEditBlock();
    _scroll_chat_to_end();
    chat_batch_->beginEditBlock();
}

void VelorinApp::_append_system(const std::string& text, const std::string& tag) {
    if (text.empty()) {
        return;
    }
    _insert_chat(text + "\n\n", tag);
}

namespace {

std::string _header(const std::string& sender, const QTime& now) {
    return sender + "  " + format_clock_time(now.hour(), now.minute()) + "\n";
}

}  // namespace

void VelorinApp::_append_message(const std::string& sender, const std::string& text, bool remote) {
    if (text.empty()) {
        return;
    }
    _insert_chat(_header(sender, clock_()), remote ? "remote_name" : "local_name");
    _insert_chat(text + "\n\n", "message");
}

void VelorinApp::_append_file(const std::string& sender, const std::string& text) {
    _insert_chat(_header(sender, clock_()), sender == "You" ? "local_name" : "remote_name");
    _insert_chat(text + "\n\n", "file");
}

bool VelorinApp::_ready_or_warn() {
    const auto current = session();
    if (current && current->is_ready()) {
        return true;
    }
    _append_system("Pair with someone before chatting or sending files.");
    return false;
}

void VelorinApp::_send_message() {
    if (!_ready_or_warn()) {
        return;
    }
    const std::string content = message_input->toPlainText().toStdString();
    const std::string text(trim_unicode_blanks(content));
    const auto current = session();
    if (text.empty() || !current) {
        return;
    }
    message_input->clear();
    current->send_chat(text);
}

bool VelorinApp::eventFilter(QObject* watched, QEvent* event) {
    if (watched == message_input && event->type() == QEvent::KeyPress) {
        return _handle_composer_key(static_cast<QKeyEvent*>(event));
    }
    return QWidget::eventFilter(watched, event);
}

bool VelorinApp::_handle_composer_key(QKeyEvent* event) {
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
        return false;
    }
    if (event->modifiers() & Qt::ShiftModifier) {
        message_input->insertPlainText(QStringLiteral("\n"));
    } else {
        _run_command([this] { _send_message(); });
    }
    return true;
}

}  // namespace velorin
