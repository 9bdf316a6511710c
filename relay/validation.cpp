// SPDX-License-Identifier: Apache-2.0
#include "relay/validation.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>

namespace velorin::relay {
namespace {

// Tests text by length and by explicit ASCII ranges, so the locale plays no part, and turns
// decimal text into numbers, with chunk indexes passing a length limit before they reach the
// general parser.
bool _is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool is_session_id(std::string_view text) {
    return text.size() == SESSION_ID_LENGTH && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
           });
}

bool is_file_id(std::string_view text) {
    return text.size() == FILE_ID_LENGTH && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || _is_digit(c) ||
                      c == '-' || c == '_';
           });
}

std::optional<std::uint32_t> parse_chunk_index(std::string_view text) {
    // Seven digits give at most 9999999, so the cast to 32 bits loses nothing. Leading zeros count
    // towards the limit.
    if (text.size() > MAX_INDEX_DIGITS) {
        return std::nullopt;
    }
    const auto number = parse_whole_number(text);
    if (!number) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*number);
}

std::optional<std::uint64_t> parse_whole_number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    constexpr auto limit = std::numeric_limits<std::uint64_t>::max();
    for (const char c : text) {
        if (!_is_digit(c)) {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value never wraps: after 1844674407370955161 a digit 5
        // gives exactly the 64-bit maximum, while a 6 is refused.
        if (value > (limit - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost") {
        return true;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        // The address is stored in network order; as a host number 0x7F000001 shifts down to 0x7F,
        // which is 127.
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

}  // namespace velorin::relay
