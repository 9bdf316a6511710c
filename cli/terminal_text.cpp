// SPDX-License-Identifier: Apache-2.0
#include "cli/terminal_text.hpp"

#include <cstdio>
#include <optional>

#include "velorin/common/encoding.hpp"

namespace velorin::cli {

namespace {

// Walks text one code point at a time and rebuilds it with visible escapes wherever
// _steers_terminal matches or the UTF-8 is malformed. utf8_next moves pos past what it read, so
// start and pos bound the bytes that a step copies or escapes.
bool _steers_terminal(char32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f) ||
           code_point == 0x061c ||                            // Arabic letter mark
           code_point == 0x200e || code_point == 0x200f ||    // left-to-right, right-to-left mark
           (code_point >= 0x2028 && code_point <= 0x202e) ||  // separators, embeddings, overrides
           (code_point >= 0x2066 && code_point <= 0x2069);    // isolates
}

void _append_escape(const char* format, unsigned value, std::string& out) {
    char escape[16];
    std::snprintf(escape, sizeof escape, format, value);
    out += escape;
}

}  // namespace

std::string terminal_safe_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const std::optional<char32_t> code_point = utf8_next(text, pos);
        if (!code_point) {
            for (std::size_t i = start; i < pos; ++i) {
                // The cast keeps a byte such as 0xff at \xff; a signed char would widen to a
                // negative number and print as ffffffff.
                _append_escape("\\x%02x", static_cast<unsigned char>(text[i]), out);
            }
        } else if (*code_point == '\n') {
            out += "\\n";
        } else if (*code_point == '\r') {
            out += "\\r";
        } else if (*code_point == '\t') {
            out += "\\t";
        } else if (*code_point < 0x80 && _steers_terminal(*code_point)) {
            _append_escape("\\x%02x", static_cast<unsigned>(*code_point), out);
        } else if (_steers_terminal(*code_point)) {
            _append_escape("\\u%04x", static_cast<unsigned>(*code_point), out);
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

}  // namespace velorin::cli
