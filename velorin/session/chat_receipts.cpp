// SPDX-License-Identifier: Apache-2.0
#include "velorin/session/chat_receipts.hpp"

#include <algorithm>

namespace velorin {

// Tracks each sent chat through its stages so that its delivery is reported once, whether the post
// or the acknowledgement ends first. Call expect() before posting, then posted() or forget();
// acknowledged() may come at any point after expect(). Whichever of posted() and acknowledged()
// comes second returns the chat and erases it.
void ChatReceipts::expect(const std::string& id, const std::string& text) {
    chats_[id] = {text, Stage::posting, next_order_++};
    _trim();
}

void ChatReceipts::forget(const std::string& id) {
    chats_.erase(id);
}

std::optional<ChatReceipts::Chat> ChatReceipts::posted(const std::string& id) {
    const auto chat = chats_.find(id);
    if (chat == chats_.end() || chat->second.stage == Stage::waiting ||
        chat->second.stage == Stage::given_up)
        return std::nullopt;
    if (chat->second.stage == Stage::posting) {
        // The usual order: the entry stays, and acknowledged() will return the chat.
        chat->second.stage = Stage::waiting;
        return std::nullopt;
    }
    Chat delivered{id, std::move(chat->second.text)};
    chats_.erase(chat);
    return delivered;
}

std::optional<ChatReceipts::Chat> ChatReceipts::acknowledged(const std::string& id) {
    const auto chat = chats_.find(id);
    // A repeated early acknowledgement changes nothing; posted() still returns the chat.
    if (chat == chats_.end() || chat->second.stage == Stage::acknowledged_early)
        return std::nullopt;
    if (chat->second.stage == Stage::posting) {
        chat->second.stage = Stage::acknowledged_early;
        return std::nullopt;
    }
    Chat delivered{id, std::move(chat->second.text)};
    chats_.erase(chat);
    return delivered;
}

std::vector<ChatReceipts::Chat> ChatReceipts::give_up() {
    std::vector<std::pair<std::size_t, Chat>> waiting;
    for (auto& [id, entry] : chats_) {
        if (entry.stage == Stage::waiting) {
            entry.stage = Stage::given_up;
            // The text is copied, not moved, because the entry stays for a late acknowledgement to
            // return.
            waiting.push_back({entry.order, {id, entry.text}});
        }
    }
    // The map runs in order of id, so the chats are put back in the order they were sent.
    std::sort(waiting.begin(), waiting.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Chat> given_up;
    for (auto& [order, chat] : waiting)
        given_up.push_back(std::move(chat));
    return given_up;
}

void ChatReceipts::_trim() {
    while (chats_.size() > MAX_CHAT_RECEIPTS) {
        auto oldest = chats_.end();
        for (auto chat = chats_.begin(); chat != chats_.end(); ++chat) {
            const bool given_up = chat->second.stage == Stage::given_up;
            const bool oldest_given_up =
                oldest != chats_.end() && oldest->second.stage == Stage::given_up;
            // A given-up chat goes before any other, and the lower order decides between equals:
            // with given-up 7 and 9 and waiting 2, 7 is erased first.
            if (oldest == chats_.end() || (given_up && !oldest_given_up) ||
                (given_up == oldest_given_up && chat->second.order < oldest->second.order))
                oldest = chat;
        }
        chats_.erase(oldest);
    }
}

}  // namespace velorin
