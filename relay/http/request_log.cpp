// SPDX-License-Identifier: Apache-2.0
#include "relay/http/request_log.hpp"

#include <cstdio>
#include <string>

#include "relay/http/log_digest.hpp"

namespace velorin::relay::http {
namespace {

// Paths come from clients: control characters would forge log lines, and length is bounded.
std::string _printable(std::string_view text) {
    constexpr std::size_t limit = 200;
    std::string out(text.substr(0, limit));
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            c = '?';
        }
    }
    if (text.size() > limit) {
        out += "...";
    }
    return out;
}

}  // namespace

void log_request(std::string_view method, std::string_view path, int status, std::uint64_t bytes_in,
                 std::uint64_t bytes_out, std::chrono::steady_clock::duration elapsed) {
    const std::chrono::duration<double, std::milli> milliseconds = elapsed;
    char line[112];
    std::snprintf(line, sizeof line, " %d in=%llu out=%llu %.1fms\n", status,
                  static_cast<unsigned long long>(bytes_in),
                  static_cast<unsigned long long>(bytes_out), milliseconds.count());
    // Paths hold only session IDs, file IDs and indexes, never a credential; the session ID
    // shows as its digest of the day.
    static LogDigest digest;
    const std::string shown = loggable_path(path, digest, std::chrono::system_clock::now());
    const std::string text =
        "velorin-relay: " + _printable(method) + " " + _printable(shown) + line;
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace velorin::relay::http
