// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a session has handled already, so that a relay that replays, re-appends or ignores
// `after` changes nothing: each sealed envelope is handled once (by its nonce), each chat once
// (by its `id`) and each offered file ID once. Each kind keeps its latest MAX_REMEMBERED keys;
// older ones are forgotten first, so memory stays bounded whatever the relay sends.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_set>

namespace velorin {

class ReplayGuard {
  public:
    static constexpr std::size_t MAX_REMEMBERED = 65536;

    // True the first time: the envelope, chat or offer is to be handled. Empty keys are never
    // remembered (always true): there is nothing to tell them apart by.
    bool first_envelope(std::string_view nonce) { return envelopes_.first(nonce); }
    bool first_chat(std::string_view id) { return chats_.first(id); }
    bool first_offer(std::string_view file_id) { return offers_.first(file_id); }

  private:
    class Seen {
      public:
        bool first(std::string_view key);

      private:
        std::unordered_set<std::uint64_t> keys_;
        std::deque<std::uint64_t> order_;  // oldest first
    };

    Seen envelopes_;
    Seen chats_;
    Seen offers_;
};

}  // namespace velorin
