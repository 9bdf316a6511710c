// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the request log shows in place of a session ID: a keyed digest, the same for one ID all
// day, so that one session's requests can be followed, but not linkable across days (a saved
// contact reuses its session ID for months) nor to the ID itself. The key is random, made at the
// first use of each UTC day and forgotten the next: nothing on disk or in an old log lets
// anyone recompute a digest.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace velorin::relay::http {

class LogDigest {
  public:
    using Key = std::array<std::uint8_t, 32>;
    // `fresh_key` makes each day's key; the default takes it from the system's random source.
    explicit LogDigest(std::function<Key()> fresh_key = {});

    // 16 hex digits for `id` on the UTC day of `now`.
    std::string digest(std::string_view id, std::chrono::system_clock::time_point now);

  private:
    std::function<Key()> fresh_key_;
    std::mutex mutex_;
    std::int64_t day_ = -1;  // days since the epoch the key is for
    Key key_{};
};

// `path` as the log shows it: a session route's session ID ("/v1/sessions/ID/...") replaced by
// "~" and its digest; any other path as it is.
std::string loggable_path(std::string_view path, LogDigest& digest,
                          std::chrono::system_clock::time_point now);

}  // namespace velorin::relay::http
