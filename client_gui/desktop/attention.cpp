// SPDX-License-Identifier: Apache-2.0
#include "client_gui/desktop/attention.hpp"

#include <utility>

#include <QApplication>
#include <QWidget>

#include "client_gui/desktop/tray.hpp"

namespace velorin {

// Builds the short texts of a chat or file notice and delivers them. first_words folds blanks,
// control and format characters into single spaces and shortens the result, so peer names,
// messages and file names fit on one line. chat_attention and offer_attention put its results into
// an AttentionNote, which QtAttention::request passes to the tray; the window alert carries no
// text.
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
    // The search runs back from index max_chars, so a word that ends exactly at the limit is kept
    // whole. With a limit of 40, a blank at 30 cuts there; with the last one at 20 or earlier, or
    // none, the cut is at 40.
    qsizetype cut = folded.lastIndexOf(QLatin1Char(' '), max_chars);
    if (cut <= max_chars / 2) {
        cut = max_chars;  // one long word: cut inside it rather than keep almost nothing
    }
    // Never split a surrogate pair.
    if (cut > 0 && folded.at(cut - 1).isHighSurrogate()) {
        --cut;
    }
    // The ellipsis comes on top of the cut, so the result can be one character longer than
    // max_chars.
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
    explicit QtAttention(std::shared_ptr<Tray> tray) : tray_(std::move(tray)) {}

    void request(QWidget* window, const AttentionNote& note) override {
        QApplication::alert(window);
        // With a null or unavailable tray the window alert is the whole notice.
        if (tray_ && tray_->available()) {
            tray_->notify(note);
        }
    }

  private:
    std::shared_ptr<Tray> tray_;
};

}  // namespace

std::shared_ptr<Attention> make_qt_attention(std::shared_ptr<Tray> tray) {
    return std::make_shared<QtAttention>(std::move(tray));
}

}  // namespace velorin
