// SPDX-License-Identifier: Apache-2.0
#include "velorin/common/encoding.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>
#include <utility>

namespace velorin {
namespace {

constexpr std::string_view B64_URL_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view B32_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
constexpr std::uint8_t NOT_B64 = 0xff;

// Standard and URL-safe alphabets read alike: "-" and "_" stand for "+" and "/".
constexpr std::array<std::uint8_t, 128> _b64_table() {
    std::array<std::uint8_t, 128> table{};
    table.fill(NOT_B64);
    for (std::size_t i = 0; i < B64_URL_ALPHABET.size(); ++i) {
        table[static_cast<unsigned char>(B64_URL_ALPHABET[i])] = static_cast<std::uint8_t>(i);
    }
    table['+'] = 62;
    table['/'] = 63;
    return table;
}
constexpr auto B64_TABLE = _b64_table();

// ---- JSON writing ----------------------------------------------------------------------------

struct JsonStyle {
    bool sort_members;
    bool lenient;  // invalid UTF-8 becomes U+FFFD and a non-finite number null
    std::string_view item_separator;
    std::string_view key_separator;
};

constexpr JsonStyle CANONICAL_STYLE{true, false, ",", ":"};
constexpr JsonStyle ASCII_STYLE{false, false, ",", ":"};
constexpr JsonStyle ASCII_SPACED_STYLE{false, false, ", ", ": "};
constexpr JsonStyle COMPACT_STYLE{false, true, ",", ":"};

void _append_u_escape(unsigned unit, std::string& out) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += HEX_DIGITS[(unit >> shift) & 0xf];
    }
}

void _write_string(std::string_view text, const JsonStyle& style, std::string& out) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            ++pos;
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        _append_u_escape(c, out);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            continue;
        }
        std::optional<char32_t> cp = utf8_next(text, pos);
        if (!cp) {
            if (!style.lenient)
                throw DecodeError("JSON text is not valid UTF-8.");
            cp = 0xfffd;
        }
        if (*cp > 0xffff) {
            const char32_t offset = *cp - 0x10000;
            _append_u_escape(0xd800 + (offset >> 10), out);
            _append_u_escape(0xdc00 + (offset & 0x3ff), out);
        } else {
            _append_u_escape(*cp, out);
        }
    }
    out += '"';
}

// The shortest digits that read back, laid out as the common writers do: positional notation
// with at least one fractional digit for decimal exponents -4..15, otherwise "d.ddde+XX".
void _write_double(double value, const JsonStyle& style, std::string& out) {
    if (!std::isfinite(value)) {
        if (!style.lenient)
            throw DecodeError("JSON number is not finite.");
        out += "null";
        return;
    }
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::scientific);
    std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    std::string digits(1, text.front());
    if (e > 1)
        digits.append(text.substr(2, e - 2));
    std::string_view exp_text = text.substr(e + 1);
    const bool exp_negative = exp_text.front() == '-';
    exp_text.remove_prefix(1);  // to_chars always writes the exponent's sign
    int exponent = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (exp_negative)
        exponent = -exponent;

    if (exponent < -4 || exponent >= 16) {
        out += digits.front();
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        const int magnitude = std::abs(exponent);
        if (magnitude < 10)
            out += '0';
        out += std::to_string(magnitude);
    } else if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, whole);
            out += '.';
            out.append(digits, whole);
        }
    }
}

template <class Integer>
void _write_integer(Integer value, std::string& out) {
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

template <class Json>
void _write_json(const Json& value, const JsonStyle& style, std::string& out) {
    using value_t = nlohmann::detail::value_t;
    switch (value.type()) {
        case value_t::null:
            out += "null";
            return;
        case value_t::boolean:
            out += value.template get<bool>() ? "true" : "false";
            return;
        case value_t::number_integer:
            _write_integer(value.template get<std::int64_t>(), out);
            return;
        case value_t::number_unsigned:
            _write_integer(value.template get<std::uint64_t>(), out);
            return;
        case value_t::number_float:
            _write_double(value.template get<double>(), style, out);
            return;
        case value_t::string:
            _write_string(value.template get_ref<const std::string&>(), style, out);
            return;
        case value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first)
                    out += style.item_separator;
                first = false;
                _write_json(item, style, out);
            }
            out += ']';
            return;
        }
        case value_t::object: {
            std::vector<std::pair<std::string_view, const Json*>> members;
            members.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it) {
                members.emplace_back(it.key(), &it.value());
            }
            // Byte order of valid UTF-8 is code point order.
            if (style.sort_members)
                std::stable_sort(members.begin(), members.end());
            out += '{';
            bool first = true;
            for (const auto& [key, member] : members) {
                if (!first)
                    out += style.item_separator;
                first = false;
                _write_string(key, style, out);
                out += style.key_separator;
                _write_json(*member, style, out);
            }
            out += '}';
            return;
        }
        case value_t::binary:
        case value_t::discarded:
            break;
    }
    if (!style.lenient)
        throw DecodeError("JSON value has no text form.");
    out += "null";
}

template <class Json>
std::string _json_text(const Json& value, const JsonStyle& style) {
    std::string out;
    _write_json(value, style, out);
    return out;
}

}  // namespace

std::optional<char32_t> utf8_next(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    char32_t cp = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        cp = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        cp = lead & 0x0f;
        if (lead == 0xe0)
            low = 0xa0;  // overlong
        if (lead == 0xed)
            high = 0x9f;  // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xf0)
            low = 0x90;  // overlong
        if (lead == 0xf4)
            high = 0x8f;  // above U+10FFFF
    } else {
        ++pos;
        return std::nullopt;
    }
    std::size_t i = pos + 1;
    for (std::size_t k = 1; k < length; ++k, ++i) {
        if (i >= text.size() || byte(i) < low || byte(i) > high) {
            pos = i;
            return std::nullopt;
        }
        cp = (cp << 6) | (byte(i) & 0x3f);
        low = 0x80;
        high = 0xbf;
    }
    pos = i;
    return cp;
}

void append_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// ---- base64, base32, hex ---------------------------------------------------------------------

std::string b64e(ByteView data) {
    std::string out;
    out.reserve((data.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t group =
            (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += B64_URL_ALPHABET[(group >> 18) & 0x3f];
        out += B64_URL_ALPHABET[(group >> 12) & 0x3f];
        out += B64_URL_ALPHABET[(group >> 6) & 0x3f];
        out += B64_URL_ALPHABET[group & 0x3f];
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        std::uint32_t group = std::uint32_t{data[i]} << 16;
        if (rest == 2)
            group |= std::uint32_t{data[i + 1]} << 8;
        out += B64_URL_ALPHABET[(group >> 18) & 0x3f];
        out += B64_URL_ALPHABET[(group >> 12) & 0x3f];
        if (rest == 2)
            out += B64_URL_ALPHABET[(group >> 6) & 0x3f];
    }
    return out;
}

Bytes b64d(std::string_view text) {
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        throw DecodeError("Base64 text contains a character outside ASCII.");
    }
    // Padding to a multiple of four counts every character, skipped ones included.
    const std::size_t pad_count = (4 - text.size() % 4) % 4;
    Bytes out;
    out.reserve(text.size() * 3 / 4 + 3);
    int group_chars = 0;  // data characters of the current group
    int pads = 0;         // "=" seen since the last data character
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < text.size() + pad_count; ++i) {
        const char c = i < text.size() ? text[i] : '=';
        if (c == '=') {
            // An "=" only helps a group that already holds two data characters; a group it
            // completes ends the data, whatever follows.
            if (group_chars >= 2 && group_chars + ++pads >= 4)
                return out;
            continue;
        }
        const std::uint8_t sextet = B64_TABLE[static_cast<unsigned char>(c)];
        if (sextet == NOT_B64)
            continue;
        pads = 0;
        bits = (bits << 6) | sextet;
        ++group_chars;
        if (group_chars >= 2) {
            // Each data character after the first completes one more byte; leftover low bits
            // of a short group are ignored.
            const int spare = 6 * group_chars - 8 * (group_chars - 1);
            out.push_back(static_cast<std::uint8_t>(bits >> spare));
            bits &= (1u << spare) - 1;
        }
        if (group_chars == 4) {
            group_chars = 0;
            bits = 0;
        }
    }
    if (group_chars == 1) {
        throw DecodeError("Base64 text ends in a group of a single character.");
    }
    if (group_chars != 0)
        throw DecodeError("Base64 text has incorrect padding.");
    return out;
}

std::string base32_no_padding(ByteView data) {
    std::string out;
    out.reserve((data.size() * 8 + 4) / 5);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (const std::uint8_t byte : data) {
        bits = (bits << 8) | byte;
        bit_count += 8;
        while (bit_count >= 5) {
            bit_count -= 5;
            out += B32_ALPHABET[(bits >> bit_count) & 0x1f];
        }
        bits &= (1u << bit_count) - 1;
    }
    if (bit_count > 0)
        out += B32_ALPHABET[(bits << (5 - bit_count)) & 0x1f];
    return out;
}

std::string hex_encode(ByteView data) {
    std::string out;
    out.reserve(data.size() * 2);
    for (const std::uint8_t byte : data) {
        out += HEX_DIGITS[byte >> 4];
        out += HEX_DIGITS[byte & 0xf];
    }
    return out;
}

Bytes hex_decode(std::string_view text) {
    if (text.size() % 2 != 0)
        throw DecodeError("Hex text has an odd number of digits.");
    const auto nibble = [](char c) -> unsigned {
        if (c >= '0' && c <= '9')
            return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f')
            return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F')
            return static_cast<unsigned>(c - 'A' + 10);
        throw DecodeError("Hex text contains a character that is not a hex digit.");
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>((nibble(text[i]) << 4) | nibble(text[i + 1])));
    }
    return out;
}

// ---- JSON ------------------------------------------------------------------------------------

std::string canonical_json(const nlohmann::json& value) {
    return _json_text(value, CANONICAL_STYLE);
}

std::string canonical_json(const nlohmann::ordered_json& value) {
    return _json_text(value, CANONICAL_STYLE);
}

std::string ascii_json(const nlohmann::ordered_json& value, bool spaced) {
    return _json_text(value, spaced ? ASCII_SPACED_STYLE : ASCII_STYLE);
}

std::string compact_json(const nlohmann::json& value) {
    return _json_text(value, COMPACT_STYLE);
}

// ---- UTF-8 -----------------------------------------------------------------------------------

std::string utf8_replace_invalid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        append_utf8(utf8_next(bytes, pos).value_or(0xfffd), out);
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (!utf8_next(bytes, pos))
            return false;
    }
    return true;
}

nlohmann::json parse_outside_json(std::string_view text, int max_depth) {
    // One linear pass over the brackets outside strings; the parser's own callback would cost a
    // scan of the parent container per element.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth)
                return nlohmann::json(nlohmann::json::value_t::discarded);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace velorin
