#include "client_gui/user_text.hpp"

#include <cstddef>
#include <optional>
#include <utility>

namespace velorin {
namespace {

bool _is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
           c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point at `pos` and its length in bytes; none when the byte there starts no
// well-formed UTF-8 sequence.
std::optional<std::pair<char32_t, std::size_t>> _decode_at(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80)
        return std::pair<char32_t, std::size_t>{lead, 1};
    std::size_t length = 0;
    char32_t cp = 0;
    unsigned char low = 0x80;   // allowed range of the second byte, excluding overlong forms,
    unsigned char high = 0xbf;  // surrogates and values above U+10FFFF
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        cp = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        cp = lead & 0x0f;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        cp = lead & 0x07;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return std::nullopt;
    }
    if (pos + length > text.size())
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if (i == 1 ? (next < low || next > high) : (next & 0xc0) != 0x80)
            return std::nullopt;
        cp = (cp << 6) | (next & 0x3f);
    }
    return std::pair<char32_t, std::size_t>{cp, length};
}

}  // namespace

std::string_view _trim_white_space(std::string_view text) {
    std::size_t first = text.size();
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto decoded = _decode_at(text, pos);
        const std::size_t length = decoded ? decoded->second : 1;
        if (!decoded || !_is_white_space(decoded->first)) {
            if (first == text.size())
                first = pos;
            end = pos + length;
        }
        pos += length;
    }
    if (first == text.size())
        return {};
    return text.substr(first, end - first);
}

std::size_t _code_point_length(std::string_view text, std::size_t pos) {
    const auto decoded = _decode_at(text, pos);
    return decoded ? decoded->second : 1;
}

std::string _ascii_lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        // Bytes of multi-byte sequences are 0x80 or above, so this range never touches them.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

}  // namespace velorin
