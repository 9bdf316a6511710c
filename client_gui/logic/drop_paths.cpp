// SPDX-License-Identifier: Apache-2.0
#include "client_gui/logic/drop_paths.hpp"

#include "client_gui/logic/user_text.hpp"
#include "velorin/common/encoding.hpp"

namespace velorin {
namespace {

// Turns dropped text into paths in stages. extract_drop_paths has split_drop_list cut the text
// into items, falls back to lines when that gives nothing, and passes each item to
// drop_item_to_path, which strips wrapping and resolves file URLs. Backslash sequences go through
// one routine used in two ways: without an output it only measures a sequence while an item's end
// is sought, and with one it writes the decoded value. Sharing it keeps both passes agreed on
// where a sequence ends. The functions keep no state between calls.
bool _is_list_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Gives -1 for anything that is not a hex digit, which callers use as the test for one.
int _hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Up to `max_digits` hex digits at `pos`, stopping before the value could pass U+10FFFF.
std::size_t _scan_hex(std::string_view text, std::size_t pos, std::size_t max_digits,
                      char32_t& value) {
    std::size_t digits = 0;
    value = 0;
    // One more digit turns at most 0x10fff into 0x10ffff, the last code point. For "\U00110000"
    // the value reaches 0x11000 after seven digits and the scan stops, so the final "0" is left as
    // ordinary text.
    while (digits < max_digits && pos + digits < text.size() && value <= 0x10fff) {
        const int digit = _hex_value(text[pos + digits]);
        if (digit < 0)
            break;
        value = (value << 4) | static_cast<char32_t>(digit);
        ++digits;
    }
    return digits;
}

bool _is_surrogate(char32_t cp) {
    return cp >= 0xd800 && cp <= 0xdfff;
}

// One backslash sequence starting at text[pos] == '\\'. Returns the number of bytes it spans;
// appends its value to `out` when `out` is given.
std::size_t _backslash(std::string_view text, std::size_t pos, std::string* out) {
    // UTF-8 has no form for a surrogate on its own, so one left unpaired is written as U+FFFD.
    // Without an output this does nothing and only the returned length counts.
    const auto emit = [&](char32_t cp) {
        if (out != nullptr)
            append_utf8(_is_surrogate(cp) ? char32_t{0xfffd} : cp, *out);
    };
    // A backslash at the very end has nothing to escape and stands for itself.
    if (pos + 1 >= text.size()) {
        emit('\\');
        return 1;
    }
    const char c = text[pos + 1];
    char32_t value = 0;
    switch (c) {
        case 'a':
            emit(0x07);
            return 2;
        case 'b':
            emit(0x08);
            return 2;
        case 'f':
            emit(0x0c);
            return 2;
        case 'n':
            emit(0x0a);
            return 2;
        case 'r':
            emit(0x0d);
            return 2;
        case 't':
            emit(0x09);
            return 2;
        case 'v':
            emit(0x0b);
            return 2;
        case 'x':
        case 'u':
        case 'U': {
            const std::size_t max_digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
            const std::size_t digits = _scan_hex(text, pos + 2, max_digits, value);
            // Without a digit the letter stands for itself: "\xyz" gives "xyz".
            if (digits == 0) {
                emit(static_cast<char32_t>(c));
                return 2;
            }
            std::size_t length = 2 + digits;
            // A \u high surrogate followed by a \u low surrogate stands for one character.
            if (c == 'u' && value >= 0xd800 && value <= 0xdbff &&
                text.substr(pos + length, 2) == "\\u") {
                char32_t low = 0;
                const std::size_t low_digits = _scan_hex(text, pos + length + 2, 4, low);
                // A second escape that is no low surrogate is not consumed: the first half becomes
                // U+FFFD and the caller reads the second escape by itself.
                if (low_digits == 4 && low >= 0xdc00 && low <= 0xdfff) {
                    value = 0x10000 + ((value - 0xd800) << 10) + (low - 0xdc00);
                    length += 2 + low_digits;
                }
            }
            emit(value);
            return length;
        }
        case '\0':  // a backslash before a NUL stands for itself
            emit('\\');
            // Spans only the backslash, so the caller reads the NUL next as an ordinary character.
            return 1;
        case '\n': {
            std::size_t length = 2;
            while (pos + length < text.size() &&
                   (text[pos + length] == ' ' || text[pos + length] == '\t'))
                ++length;
            emit(' ');
            return length;
        }
        default:
            break;
    }
    if (c >= '0' && c <= '7') {
        value = static_cast<char32_t>(c - '0');
        std::size_t length = 2;
        for (int more = 0; more < 2 && pos + length < text.size(); ++more) {
            const char next = text[pos + length];
            // The third digit is taken only while the value is below 0x20, which keeps the result
            // within 0xff: "\377" gives 0xff, but "\400" gives 0x20 followed by a plain "0".
            if (next < '0' || next > '7' || (more == 1 && value >= 0x20))
                break;
            value = (value << 3) | static_cast<char32_t>(next - '0');
            ++length;
        }
        emit(value);
        return length;
    }
    // Any other character stands for itself, a multi-byte one included.
    const std::size_t length = 1 + code_point_length(text, pos + 1);
    if (out != nullptr)
        out->append(text.substr(pos + 1, length - 1));
    return length;
}

// Decodes an item whose bounds are already known. _backslash spans at least one byte, so the loop
// moves on each time.
std::string _collapse_backslashes(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '\\') {
            pos += _backslash(text, pos, &out);
        } else {
            out += text[pos];
            ++pos;
        }
    }
    return out;
}

bool _ends_item(std::string_view data, std::size_t pos) {
    return pos >= data.size() || _is_list_space(data[pos]);
}

// Removes every leading and trailing character of the set, not one matching pair: "{{a}" becomes
// "a". Those inside the text stay, and text made of nothing else becomes empty.
std::string_view _strip_chars(std::string_view text, std::string_view chars) {
    const std::size_t first = text.find_first_not_of(chars);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string _percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        // Needs two hex digits after the sign, so "%20" becomes a blank while "%4" or "%zz" is
        // kept as typed.
        if (text[pos] == '%' && pos + 2 < text.size() && _hex_value(text[pos + 1]) >= 0 &&
            _hex_value(text[pos + 2]) >= 0) {
            bytes += static_cast<char>(_hex_value(text[pos + 1]) * 16 + _hex_value(text[pos + 2]));
            pos += 2;
        } else {
            bytes += text[pos];
        }
    }
    // Checked only once all bytes are together, because one character may span several escapes, as
    // "%C3%A9" does.
    return utf8_replace_invalid(bytes);
}

// A "file:" URL's path, its host put in front as a drive letter or a network share.
std::string _file_url_to_path(std::string_view url) {
    std::string_view rest = url.substr(5);  // after "file:"
    std::string_view host;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t host_end = rest.find_first_of("/?#");
        host = rest.substr(0, host_end);
        rest = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);
    }
    // Cut before decoding, so an escaped "%23" or "%3F" stays in the file name as "#" or "?"
    // instead of ending the path.
    const std::string_view path = rest.substr(0, rest.find_first_of("?#"));

    std::string item;
    const bool drive_letter =
        !host.empty() && host.back() == ':' && code_point_length(host, 0) + 1 == host.size();
    if (drive_letter) {
        item = std::string(host) + std::string(path);
    } else if (!host.empty() && ascii_lower(host) != "localhost") {
        item = "//" + std::string(host) + std::string(path);
    } else {
        item = std::string(path);
    }
    // Comes before the drive check below, so "/C%3A/x" is recognized as well.
    item = _percent_decode(item);
    // "/C:/x" (a drive letter after the URL's root) is the Windows path "C:/x".
    if (item.size() >= 3 && item.front() == '/') {
        const std::size_t third = 1 + code_point_length(item, 1);
        if (third < item.size() && item[third] == ':')
            item.erase(0, 1);
    }
    return item;
}

}  // namespace

std::optional<std::vector<std::string>> split_drop_list(std::string_view data) {
    std::vector<std::string> items;
    std::size_t pos = 0;
    for (;;) {
        while (pos < data.size() && _is_list_space(data[pos]))
            ++pos;
        if (pos >= data.size())
            return items;
        if (data[pos] == '{') {
            int depth = 1;
            // Steps past the opening brace, so the item starts with the first character inside.
            const std::size_t start = ++pos;
            for (;; ++pos) {
                if (pos >= data.size())
                    return std::nullopt;  // unmatched open brace
                if (data[pos] == '\\') {
                    // One less than the span, since the loop's own step adds the last byte. An
                    // escaped brace is jumped over and leaves the depth alone.
                    pos += _backslash(data, pos, nullptr) - 1;
                } else if (data[pos] == '{') {
                    ++depth;
                } else if (data[pos] == '}' && --depth == 0) {
                    break;
                }
            }
            // Taken raw: unlike the other two forms, its backslashes remain, so "{a\}b}" gives
            // "a\}b".
            items.emplace_back(data.substr(start, pos - start));
            ++pos;
        } else if (data[pos] == '"') {
            const std::size_t start = ++pos;
            for (;; ++pos) {
                if (pos >= data.size())
                    return std::nullopt;  // unmatched open quote
                if (data[pos] == '\\') {
                    pos += _backslash(data, pos, nullptr) - 1;
                } else if (data[pos] == '"') {
                    break;
                }
            }
            items.push_back(_collapse_backslashes(data.substr(start, pos - start)));
            ++pos;
        } else {
            const std::size_t start = pos;
            while (pos < data.size() && !_is_list_space(data[pos])) {
                // Jumping over whole sequences keeps an escaped blank from ending the item. Braces
                // and quotes past the first character are ordinary here.
                pos += data[pos] == '\\' ? _backslash(data, pos, nullptr) : 1;
            }
            items.push_back(_collapse_backslashes(data.substr(start, pos - start)));
            // The item stopped at white space or the end of the data, so the check below is not
            // needed.
            continue;
        }
        if (!_ends_item(data, pos))
            return std::nullopt;  // a closing brace or quote followed by another character
    }
}

std::vector<std::string> extract_drop_paths(std::string_view data) {
    // A failed split and an empty list are treated alike: both lead to reading by lines.
    std::vector<std::string> items = split_drop_list(data).value_or(std::vector<std::string>());
    if (items.empty()) {
        std::string lines(data);
        for (char& c : lines) {
            // CR LF becomes two line breaks; the empty line between them is skipped below.
            if (c == '\r')
                c = '\n';
        }
        std::size_t start = 0;
        // After the last line start becomes size + 1, which ends the loop even when the text ends
        // with a line break.
        while (start <= lines.size()) {
            std::size_t end = lines.find('\n', start);
            if (end == std::string::npos)
                end = lines.size();
            const std::string_view line = std::string_view(lines).substr(start, end - start);
            if (!trim_unicode_blanks(line).empty())
                items.emplace_back(line);
            start = end + 1;
        }
    }
    std::vector<std::string> paths;
    for (const std::string& item : items) {
        if (std::optional<std::string> path = drop_item_to_path(item))
            paths.push_back(std::move(*path));
    }
    return paths;
}

std::optional<std::string> drop_item_to_path(std::string_view raw_item) {
    std::string_view item = trim_unicode_blanks(raw_item);
    // The order matters: blanks may surround the braces and also stand between braces and quotes.
    // Blanks inside the quotes are kept, as nothing is trimmed after the quotes go.
    item = _strip_chars(item, "{}");
    item = trim_unicode_blanks(item);
    item = _strip_chars(item, "\"");
    if (item.empty())
        return std::nullopt;
    if (ascii_lower(item.substr(0, 5)) == "file:")
        return _file_url_to_path(item);
    return std::string(item);
}

}  // namespace velorin
