// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Small helpers for text typed, dropped or stored by the user (UTF-8).
namespace velorin {

// `text` without the white space at both ends. White space is the Unicode set: the ASCII blanks
// and controls 0x09-0x0d and 0x1c-0x1f, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000. Bytes that are not valid UTF-8 count as text.
std::string_view trim_unicode_blanks(std::string_view text);

// The length in bytes of the code point that starts at `pos` (< text.size()); 1 for a byte that
// starts no well-formed UTF-8 sequence, so stepping by it always advances.
std::size_t code_point_length(std::string_view text, std::size_t pos);

// ASCII letters lowered, every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace velorin
