// SPDX-License-Identifier: Apache-2.0
#pragma once

// Long polling on the relay: a mailbox or chunk request that asks to wait (`wait=S`) and finds
// nothing yet is held until a message it may see or the chunk is stored, or S seconds (at most
// MAX_WAIT_SECONDS) pass. Stores made through this relay wake the held answers directly; a
// store shared with other relays wakes them through the ChangeListener side.

#include <chrono>
#include <optional>
#include <string>

#include "relay/http/message.hpp"
#include "relay/http/waiters.hpp"
#include "relay/storage/storage.hpp"

namespace velorin::relay {

inline constexpr double MAX_WAIT_SECONDS = 30.0;
// What GET /health lists under "features" while long polling is on.
inline constexpr const char* WAIT_FEATURE = "wait";

class LongPoll : public ChangeListener {
  public:
    // The seconds a request asks to wait: none without a `wait` parameter or with 0; capped at
    // MAX_WAIT_SECONDS. Throws std::invalid_argument for a value that is no number of seconds.
    static std::optional<std::chrono::milliseconds> requested_wait(const http::Request& request);

    // `asker` is the poll's `exclude`: messages of that sender do not wake it.
    http::Hold hold_messages(const std::string& session_id, const std::string& asker,
                             std::chrono::milliseconds wait);
    http::Hold hold_chunk(const ChunkKey& key, std::chrono::milliseconds wait);

    void message_stored(const std::string& session_id, const std::string& sender) override;
    void chunk_stored(const ChunkKey& key) override;
    void changes_missed() override;

  private:
    http::Hold _hold(std::string key, std::string asker, std::chrono::milliseconds wait);

    http::Waiters waiters_;
};

}  // namespace velorin::relay
