// SPDX-License-Identifier: Apache-2.0
#pragma once

// Checks of the outside text that names storage: path segments, query numbers, listen hosts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velorin::relay {

inline constexpr std::size_t SESSION_ID_LENGTH = 10;
inline constexpr std::size_t FILE_ID_LENGTH = 22;
inline constexpr std::size_t MAX_INDEX_DIGITS = 7;

// 10 characters of the upper-case base32 alphabet "A" to "Z" and "2" to "7".
bool is_session_id(std::string_view text);
// 22 characters of the URL-safe base64 alphabet, no padding.
bool is_file_id(std::string_view text);
// A decimal of 1 to 7 digits.
std::optional<std::uint32_t> parse_chunk_index(std::string_view text);
// A whole decimal number that fits 64 bits, no sign and no blanks.
std::optional<std::uint64_t> parse_whole_number(std::string_view text);

// True for addresses that only this machine can reach: 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(const std::string& host);

}  // namespace velorin::relay
