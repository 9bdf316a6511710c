// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include <QTextCharFormat>
#include <QTextCursor>
#include <QTime>
#include <QWidget>

class QLabel;
class QTextEdit;

namespace velorin {

namespace detail {
class ElidingLabel;
}

// The chat log under its header (the peer's name and the session fingerprint). Entries are
// text, never markup: chat lines and names come from the peer.
class ChatLogPanel : public QWidget {
    Q_OBJECT

  public:
    explicit ChatLogPanel(QWidget* parent);

    // A system line in one of the log's styles ("system", "error", "file", ...).
    void append_system(const std::string& text, const std::string& tag = "system");
    // A chat entry: the sender and the time of day, then the text; nothing for an empty text.
    void append_message(const std::string& sender, const std::string& text, bool remote);
    // A file entry; "You" takes the local name style, anyone else the remote one.
    void append_file(const std::string& sender, const std::string& text);

    // The peer's name ("Peer" until it is known), shown in the header.
    const std::string& peer_name() const { return peer_name_; }
    void set_peer_name(std::string name);
    void set_fingerprint(const std::string& fingerprint);

    // The clock of the entries' headers; tests set a fixed one.
    void set_clock(std::function<QTime()> clock) { clock_ = std::move(clock); }
    QTime time_of_day() const { return clock_(); }

    // While a batch is open the log is laid out once, when it ends, not once per line; it ends
    // scrolled to the end. flush() lays out what the batch appended so far and goes on collecting.
    void begin_batch();
    void end_batch();
    void flush();

    // Makes the header, the labels and the log take drags through `filter`.
    void take_drops(QObject* filter);

  private:
    void _insert(const std::string& text, const std::string& tag);
    void _scroll_to_end();

    QWidget* header_ = nullptr;
    detail::ElidingLabel* peer_label_ = nullptr;
    QLabel* fingerprint_label_ = nullptr;
    QTextEdit* log_ = nullptr;
    std::string peer_name_ = "Peer";
    std::unordered_map<std::string, QTextCharFormat> styles_;
    std::optional<QTextCursor> batch_;
    std::function<QTime()> clock_;
};

}  // namespace velorin
