// SPDX-License-Identifier: Apache-2.0
#pragma once

// One line per request on stderr: method, path, status, bytes in and out, milliseconds. The
// query and the headers are left out, so no key or token reaches the log, and a session ID
// shows as its digest of the day (log_digest.hpp).

#include <chrono>
#include <cstdint>
#include <string_view>

namespace velorin::relay::http {

void log_request(std::string_view method, std::string_view path, int status, std::uint64_t bytes_in,
                 std::uint64_t bytes_out, std::chrono::steady_clock::duration elapsed);

}  // namespace velorin::relay::http
