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
    // With `chat_id`, an own chat's header can later be marked delivered or not delivered.
    void append_message(const std::string& sender, const std::string& text, bool remote,
                        const std::string& chat_id = "");
    // The own chat's header gets a small delivered mark whose tooltip says when, or "not
    // delivered" (which a late delivery still replaces). An unknown ID changes nothing.
    void mark_delivered(const std::string& chat_id);
    void mark_not_delivered(const std::string& chat_id);
    // A file entry; "You" takes the local name style, anyone else the remote one.
    void append_file(const std::string& sender, const std::string& text);

    // The peer's name ("Peer" until it is known), shown in the header.
    const std::string& peer_name() const { return peer_name_; }
    void set_peer_name(std::string name);
    void set_fingerprint(const std::string& fingerprint);
    // The header's line about the peer's presence ("Waiting for Alice to come back"); empty
    // hides it.
    void set_presence(const std::string& text);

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

  protected:
    // Shows the tooltip of the text under the pointer (a delivered mark's time).
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void _insert(const std::string& text, const std::string& tag);
    // Replaces the mark of an own chat's header with `text` in style `tag`; the tooltip goes
    // with it. Gives false for an unknown chat.
    bool _set_mark(const std::string& chat_id, const std::string& text, const std::string& tag,
                   const QString& tooltip);
    void _scroll_to_end();

    QWidget* header_ = nullptr;
    detail::ElidingLabel* peer_label_ = nullptr;
    QLabel* fingerprint_label_ = nullptr;
    QLabel* presence_label_ = nullptr;
    QTextEdit* log_ = nullptr;
    std::string peer_name_ = "Peer";
    std::unordered_map<std::string, QTextCharFormat> styles_;
    std::optional<QTextCursor> batch_;
    // Where the mark of each own chat's header starts (the cursor keeps its place while text is
    // written there), and how long the mark there is.
    struct Mark {
        QTextCursor at;
        int length = 0;
    };
    std::unordered_map<std::string, Mark> marks_;
    std::function<QTime()> clock_;
};

}  // namespace velorin
