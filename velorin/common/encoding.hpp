// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velorin {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Thrown by the decoders below; callers turn it into their own error kind and text.
class DecodeError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// URL-safe base64 without trailing "=".
std::string b64e(ByteView data);
// Lenient inverse of b64e: accepts both alphabets, skips foreign ASCII, pads to a multiple of four.
Bytes b64d(std::string_view text);

// RFC 4648 base32, upper case, without "=".
std::string base32_no_padding(ByteView data);

std::string hex_encode(ByteView data);  // lower case
Bytes hex_decode(std::string_view text);

// Sorted members, no white space, every character outside U+0020..U+007E escaped.
// Throws DecodeError when a string is not valid UTF-8.
std::string canonical_json(const nlohmann::json& value);
std::string canonical_json(const nlohmann::ordered_json& value);

// Outside JSON is nested at most this deep; the writers above recurse once per level.
inline constexpr int MAX_OUTSIDE_JSON_DEPTH = 128;

// Parses JSON that came from outside (a relay, a service, a peer, a file). Text that is not JSON,
// or that nests deeper than `max_depth`, gives a discarded value instead of an exception.
nlohmann::json parse_outside_json(std::string_view text, int max_depth = MAX_OUTSIDE_JSON_DEPTH);

// Members in their given order, strings escaped exactly as canonical_json does (so U+007F too).
// `spaced` writes ", " and ": " (request bodies); otherwise "," and ":" (stored payloads).
std::string ascii_json(const nlohmann::ordered_json& value, bool spaced);

// Like ascii_json(value, false) but never throws: invalid UTF-8 is written as U+FFFD and a
// non-finite number as null. For showing outside values as text.
std::string compact_json(const nlohmann::json& value);

// The code point at `pos` of UTF-8 `text`, moving `pos` past it. On an ill-formed sequence moves
// past its maximal subpart and gives nothing, so each such subpart stands for one U+FFFD.
std::optional<char32_t> utf8_next(std::string_view text, std::size_t& pos);
void append_utf8(char32_t code_point, std::string& out);

// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace velorin
