// SPDX-License-Identifier: Apache-2.0
#pragma once

// Telling a person who is in another window that a chat or a file arrived.

#include <memory>
#include <string>

#include <QString>

class QWidget;

namespace velorin {

struct AttentionNote {
    QString title;
    QString body;
};

// The first words of a peer's text for a short notification: control characters and line breaks
// become spaces, runs of blanks fold, and a longer text is cut at a word boundary with "…".
QString first_words(const std::string& text, int max_chars = 80);

AttentionNote chat_attention(const std::string& peer_name, const std::string& text);
AttentionNote offer_attention(const std::string& peer_name, const std::string& filename);

// The platform's ways of asking for attention; tests put a recorder in its place.
class Attention {
  public:
    virtual ~Attention() = default;
    virtual void request(QWidget* window, const AttentionNote& note) = 0;
};

class Tray;

// Flashes the taskbar entry and, where the tray is available, shows a short notification from
// its icon.
std::shared_ptr<Attention> make_qt_attention(std::shared_ptr<Tray> tray);

}  // namespace velorin
