// SPDX-License-Identifier: Apache-2.0
#include "relay/long_poll.hpp"

#include <cmath>
#include <stdexcept>

namespace velorin::relay {
namespace {

// Turns mailbox and chunk waits into keys of one waiter table. A hold and the matching stored
// notice build their key with the same helper, which is what lets one wake the other. The prefixes
// keep mailbox and chunk keys apart.
std::string _mailbox_key(const std::string& session_id) {
    return "m/" + session_id;
}

// Session "s", file "f" and index 3 give "c/s/f/3".
std::string _chunk_key(const ChunkKey& key) {
    return "c/" + key.session_id + "/" + key.file_id + "/" + std::to_string(key.index);
}

}  // namespace

std::optional<std::chrono::milliseconds> LongPoll::requested_wait(const http::Request& request) {
    if (!request.has_param("wait")) {
        return std::nullopt;
    }
    const std::string text = request.param("wait");
    std::size_t used = 0;
    double seconds = -1.0;
    try {
        seconds = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // A failed parse leaves `seconds` at -1. For "5s" one character of two is used, so it is
    // refused, as are "inf" and "nan".
    if (text.empty() || used != text.size() || !std::isfinite(seconds) || seconds < 0.0) {
        throw std::invalid_argument("wait must be a number of seconds");
    }
    // Capped before the cast, so a huge value cannot overflow: "2.5" gives 2500 and "1e300" gives
    // 30000.
    const auto wait = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min(seconds, MAX_WAIT_SECONDS) * 1000.0));
    // Also reached by waits under a millisecond, such as "0.0004".
    if (wait.count() == 0) {
        return std::nullopt;
    }
    return wait;
}

http::Hold LongPoll::hold_messages(const std::string& session_id, const std::string& asker,
                                   std::chrono::milliseconds wait) {
    return _hold(_mailbox_key(session_id), asker, wait);
}

http::Hold LongPoll::hold_chunk(const ChunkKey& key, std::chrono::milliseconds wait) {
    return _hold(_chunk_key(key), std::string(), wait);
}

void LongPoll::message_stored(const std::string& session_id, const std::string& sender) {
    waiters_.notify(_mailbox_key(session_id), sender);
}

void LongPoll::chunk_stored(const ChunkKey& key) {
    waiters_.notify(_chunk_key(key));
}

void LongPoll::changes_missed() {
    waiters_.notify_all();
}

// The deadline runs from this call, and the hold points into this object, which must outlive it.
http::Hold LongPoll::_hold(std::string key, std::string asker, std::chrono::milliseconds wait) {
    return http::Hold{&waiters_, std::move(key), std::move(asker),
                      std::chrono::steady_clock::now() + wait};
}

}  // namespace velorin::relay
