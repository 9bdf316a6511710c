// SPDX-License-Identifier: Apache-2.0
#include "client_gui/logic/user_text.hpp"

#include "velorin/common/encoding.hpp"

#include <cstddef>
#include <optional>

namespace velorin {
namespace {

bool _is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
           c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_blanks(std::string_view text) {
    // The text's size stands for "nothing but blanks so far"; no character can start there.
    std::size_t first = text.size();
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const std::optional<char32_t> decoded = utf8_next(text, pos);
        if (!decoded || !_is_white_space(*decoded)) {
            if (first == text.size())
                first = start;
            // The end moves only past a character that is not blank, so inner blanks stay. For " a
            // b " first is 1 and end is 4, which gives the three bytes "a b".
            end = pos;
        }
    }
    if (first == text.size())
        return {};
    return text.substr(first, end - first);
}

std::size_t code_point_length(std::string_view text, std::size_t pos) {
    std::size_t next = pos;
    // The decoder advances the copy, so the difference is the sequence's length: 2 for "é".
    return utf8_next(text, next) ? next - pos : 1;
}

std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        // A plain range check ignores the locale and leaves the bytes of multi-byte characters
        // intact.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

}  // namespace velorin
