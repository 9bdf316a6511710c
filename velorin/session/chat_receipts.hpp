// SPDX-License-Identifier: Apache-2.0
#pragma once

// The chats sent to a peer that acknowledges them ("chat_ack"), from before their post until
// each is acknowledged. "delivered" is told only after "chat_sent", whichever of the post and
// the acknowledgement ends first, and exactly once; a chat given up on when the peer went away
// is still delivered by a late acknowledgement.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velorin {

// The most chats kept: beyond it the oldest given up on are forgotten, then the oldest of all.
inline constexpr std::size_t MAX_CHAT_RECEIPTS = 1024;

class ChatReceipts {
  public:
    struct Chat {
        std::string id;
        std::string text;
    };

    // Before the post: the chat waits for its acknowledgement.
    void expect(const std::string& id, const std::string& text);
    // The post failed: nothing will come.
    void forget(const std::string& id);
    // The post went through and "chat_sent" has been told. The chat, when its acknowledgement
    // came meanwhile (tell "delivered" now).
    std::optional<Chat> posted(const std::string& id);
    // The peer's acknowledgement. The chat, when "delivered" is to be told now.
    std::optional<Chat> acknowledged(const std::string& id);
    // The peer left or went silent: the posted chats not acknowledged yet, each given once
    // (tell "not delivered").
    std::vector<Chat> give_up();
    // Another peer took this one's place: nothing will be acknowledged any more.
    void clear() { chats_.clear(); }
    std::size_t size() const { return chats_.size(); }

  private:
    enum class Stage { posting, acknowledged_early, waiting, given_up };
    struct Entry {
        std::string text;
        Stage stage;
        std::size_t order;
    };
    void _trim();

    std::map<std::string, Entry> chats_;
    std::size_t next_order_ = 0;
};

}  // namespace velorin
