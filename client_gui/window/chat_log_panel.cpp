// SPDX-License-Identifier: Apache-2.0
#include "client_gui/window/chat_log_panel.hpp"

#include <utility>

#include <QBoxLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QToolTip>

#include "client_gui/logic/formatting.hpp"
#include "client_gui/window/look.hpp"
#include "client_gui/window/palette.hpp"

namespace velorin {

using namespace detail;

namespace {

// Shows the chat log under its header and lets a delivery state be written into a message's entry
// after the entry was added. Text enters through _insert, which writes at the end of the document
// in the style found for a tag and scrolls down unless a batch is open. append_message notes in
// marks_ where a header line ends, and _set_mark later replaces the text at that place. The
// tooltip travels in the mark's character format, where eventFilter finds it again. A batch has to
// be opened with begin_batch before end_batch is called, while flush does nothing without one.
constexpr const char* LOCAL_NAME = "#f0b232";
constexpr const char* REMOTE_NAME = "#57a6ff";

QTextCharFormat _chat_style(const char* colour, bool bold) {
    QTextCharFormat format;
    format.setForeground(QColor(colour));
    format.setFont(ui_font(10, bold));
    return format;
}

// The header carries no line break of its own, so append_message can note the place between the
// time and the break for a later mark.
std::string _entry_header(const std::string& sender, const QTime& now) {
    return sender + "  " + format_clock_time(now.hour(), now.minute());
}

// U+2713 CHECK MARK after two blanks.
const std::string DELIVERED_MARK = "  \u2713";
// The two leading blanks are part of the mark and are replaced along with it, so a change to
// DELIVERED_MARK leaves no wider gap behind.
const std::string NOT_DELIVERED_MARK = "  not delivered";

}  // namespace

ChatLogPanel::ChatLogPanel(QWidget* parent)
    : QWidget(parent), clock_([] { return QTime::currentTime(); }) {
    setObjectName(QStringLiteral("chatLogPanel"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);

    QFrame* header = painted_frame(this, "chatHeader", BG);
    header_ = header;
    auto* header_layout = new QVBoxLayout(header);
    header_layout->setContentsMargins(18, 14, 18, 14);
    header_layout->setSpacing(0);
    // A long name is cut with "…" rather than mid-word at the edge.
    peer_label_ = new ElidingLabel(QStringLiteral("# private-session"), header);
    style_plain_label(peer_label_, BG, TEXT, ui_font(15, true));
    peer_label_->setObjectName(QStringLiteral("peerLabel"));
    fingerprint_label_ = plain_label(header, QStringLiteral("Create or paste an invite to begin."),
                                     BG, MUTED, ui_font(9));
    fingerprint_label_->setObjectName(QStringLiteral("fingerprintLabel"));
    presence_label_ = plain_label(header, QString(), BG, MUTED, ui_font(10));
    presence_label_->setObjectName(QStringLiteral("presenceLabel"));
    presence_label_->hide();
    auto* top_row = new QHBoxLayout;
    top_row->setSpacing(12);
    top_row->addWidget(peer_label_);
    top_row->addStretch(1);
    top_row->addWidget(presence_label_, 0, Qt::AlignRight | Qt::AlignVCenter);
    header_layout->addLayout(top_row);
    header_layout->addSpacing(4);
    header_layout->addWidget(fingerprint_label_);
    grid->addWidget(header, 0, 0);

    // The only row that grows.
    log_ = new QTextEdit(this);
    log_->setObjectName(QStringLiteral("chatLog"));
    log_->setAccessibleName(QStringLiteral("Chat log"));
    log_->setReadOnly(true);
    log_->setUndoRedoEnabled(false);  // the log only grows; an undo history would too
    log_->setAcceptRichText(false);
    log_->setFrameShape(QFrame::NoFrame);
    log_->setFont(ui_font(10));
    log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    log_->setLineWrapMode(QTextEdit::WidgetWidth);
    log_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log_->setStyleSheet(QStringLiteral("QTextEdit { background: %1; color: %2; border: none; "
                                       "selection-background-color: %3; selection-color: %2; }")
                            .arg(colour_text(BG), colour_text(TEXT), colour_text(ACCENT)) +
                        scroll_bar_look());
    log_->document()->setDefaultFont(ui_font(10));
    // The present format is read and changed, so its other properties stay. setMargin sets all
    // four sides at once and therefore has to come before the single sides.
    QTextFrameFormat margins = log_->document()->rootFrame()->frameFormat();
    margins.setMargin(0);
    margins.setLeftMargin(18);
    margins.setRightMargin(18);
    margins.setTopMargin(12);
    margins.setBottomMargin(12);
    log_->document()->rootFrame()->setFrameFormat(margins);
    grid->addWidget(log_, 1, 0);
    grid->setRowStretch(1, 1);
    // Mouse and tooltip events of a scrolling text widget arrive at its viewport, so the filter
    // sits there and not on log_ itself.
    log_->viewport()->installEventFilter(this);

    // "message" must stay in this table: _insert falls back to it for an unknown tag. _set_mark
    // has no such fallback and needs "delivered" and "not_delivered" to be present.
    styles_ = {
        {"system", _chat_style(MUTED, false)},
        {"error", _chat_style(RED, false)},
        {"local_name", _chat_style(LOCAL_NAME, true)},
        {"remote_name", _chat_style(REMOTE_NAME, true)},
        {"message", _chat_style(TEXT, false)},
        {"file", _chat_style(GREEN, false)},
        {"delivered", _chat_style(GREEN, false)},
        {"not_delivered", _chat_style(RED, false)},
    };
}

void ChatLogPanel::append_system(const std::string& text, const std::string& tag) {
    // Without this check an empty text would still add two line breaks to the log.
    if (text.empty()) {
        return;
    }
    _insert(text + "\n\n", tag);
}

void ChatLogPanel::append_message(const std::string& sender, const std::string& text, bool remote,
                                  const std::string& chat_id) {
    if (text.empty()) {
        return;
    }
    const std::string style = remote ? "remote_name" : "local_name";
    _insert(_entry_header(sender, clock_()), style);
    // The place is taken after the header and before its line break, so the mark will stand at the
    // end of the name line and not in front of the text.
    if (!chat_id.empty()) {
        QTextCursor at(log_->document());
        at.movePosition(QTextCursor::End);
        // Text written here later (the line break below, the mark itself) goes after it.
        at.setKeepPositionOnInsert(true);
        // Length 0 means that there is no mark yet, so the first one replaces nothing. An ID used
        // a second time moves to the newer entry, and the older header can no longer be marked.
        marks_[chat_id] = {at, 0};
    }
    _insert("\n", style);
    _insert(text + "\n\n", "message");
}

// No place is kept in marks_, so the header of a file entry cannot be marked later. Unlike
// append_message, an empty text still writes the header.
void ChatLogPanel::append_file(const std::string& sender, const std::string& text) {
    const std::string style = sender == "You" ? "local_name" : "remote_name";
    _insert(_entry_header(sender, clock_()) + "\n", style);
    _insert(text + "\n\n", "file");
}

void ChatLogPanel::mark_delivered(const std::string& chat_id) {
    const QTime now = clock_();
    if (_set_mark(chat_id, DELIVERED_MARK, "delivered",
                  QStringLiteral("Delivered at ") +
                      QString::fromStdString(format_clock_time(now.hour(), now.minute())))) {
        // Nothing changes a delivered chat any more.
        marks_.erase(chat_id);
    }
}

// The entry stays in marks_, in contrast to a confirmed delivery, which is what lets
// mark_delivered replace this text later.
void ChatLogPanel::mark_not_delivered(const std::string& chat_id) {
    _set_mark(chat_id, NOT_DELIVERED_MARK, "not_delivered",
              QStringLiteral("Your peer went away before confirming this message."));
}

bool ChatLogPanel::_set_mark(const std::string& chat_id, const std::string& text,
                             const std::string& tag, const QString& tooltip) {
    const auto mark = marks_.find(chat_id);
    if (mark == marks_.end()) {
        return false;
    }
    QTextCharFormat format = styles_.at(tag);
    format.setToolTip(tooltip);
    QTextCursor writer(log_->document());
    // Selects the mark that is there now, from its fixed start over its length, so that the
    // insertion below overwrites it. For a first mark the selection is empty and the text is
    // simply inserted; after "  not delivered" it spans 15 characters.
    writer.setPosition(mark->second.at.position());
    writer.setPosition(mark->second.at.position() + mark->second.length, QTextCursor::KeepAnchor);
    const QString shown = QString::fromStdString(text);
    writer.insertText(shown, format);
    // The length is counted in QString units because cursor positions are. The delivered mark is 3
    // units long, although its UTF-8 text has 5 bytes; counting bytes would select part of what
    // follows.
    mark->second.length = static_cast<int>(shown.size());
    return true;
}

bool ChatLogPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == log_->viewport() && event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        QTextCursor under = log_->cursorForPosition(help->pos());
        // The format of a cursor is the one of the character before it.
        if (!under.atBlockEnd()) {
            under.movePosition(QTextCursor::NextCharacter);
        }
        const QString tip = under.charFormat().toolTip();
        if (tip.isEmpty()) {
            // Moving from a mark to plain text has to take down the tooltip that is still showing.
            QToolTip::hideText();
        } else {
            QToolTip::showText(help->globalPos(), tip, log_->viewport());
        }
        // The event counts as handled even without a tooltip, so the text widget does not go on to
        // process it.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void ChatLogPanel::set_peer_name(std::string name) {
    peer_name_ = std::move(name);
    peer_label_->set_full_text(QStringLiteral("# ") + QString::fromStdString(peer_name_));
}

void ChatLogPanel::set_fingerprint(const std::string& fingerprint) {
    fingerprint_label_->setText(QStringLiteral("Session fingerprint: ") +
                                QString::fromStdString(fingerprint));
}

void ChatLogPanel::set_presence(const std::string& text) {
    presence_label_->setText(QString::fromStdString(text));
    presence_label_->setVisible(!text.empty());
}

// The edit block holds for the whole document, so the separate cursors that _insert creates write
// into it as well. There is room for one batch only: it must be ended before the next one begins.
void ChatLogPanel::begin_batch() {
    batch_.emplace(log_->document());
    batch_->beginEditBlock();
}

// Needs an open batch, since batch_ is used unchecked. The block is closed before scrolling
// because the scroll bar's maximum does not take in the new text until it is laid out.
void ChatLogPanel::end_batch() {
    batch_->endEditBlock();
    batch_.reset();
    _scroll_to_end();
}

void ChatLogPanel::flush() {
    if (!batch_) {
        return;
    }
    batch_->endEditBlock();
    // Scrolling falls between closing and reopening the block, while the layout is up to date.
    _scroll_to_end();
    batch_->beginEditBlock();
}

void ChatLogPanel::take_drops(QObject* filter) {
    for (QWidget* target :
         {static_cast<QWidget*>(this), header_, static_cast<QWidget*>(peer_label_),
          static_cast<QWidget*>(fingerprint_label_), static_cast<QWidget*>(presence_label_),
          static_cast<QWidget*>(log_)}) {
        take_drops_through(target, filter);
    }
}

void ChatLogPanel::_insert(const std::string& text, const std::string& tag) {
    const auto style = styles_.find(tag);
    // The log stays read-only for the user; a cursor of its own writes at the end regardless.
    QTextCursor cursor(log_->document());
    // A new cursor starts at the beginning of the document, so without this move each entry would
    // land at the top.
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromStdString(text),
                      style != styles_.end() ? style->second : styles_.at("message"));
    if (!batch_) {
        _scroll_to_end();
    }
}

void ChatLogPanel::_scroll_to_end() {
    QScrollBar* bar = log_->verticalScrollBar();
    bar->setValue(bar->maximum());
}

}  // namespace velorin
