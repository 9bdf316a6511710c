// SPDX-License-Identifier: Apache-2.0
#include "velorin/files/safe_filename.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "velorin/common/encoding.hpp"

namespace velorin {
namespace {

// Makes names that come from outside fit for storage, and finds free or temporary names for them.
// Text is decoded to code points, so that characters are replaced, trimmed and cut whole, and is
// encoded again at the end. safe_filename decides which characters may stay, and fit_name then
// shortens the result to a folder's limit. Numbered and partial names first set aside room for
// what they add, so that the wanted name is cut and the addition stays whole.
constexpr std::string_view FALLBACK_NAME = "received-file";

// The byte count is an upper bound on the number of code points, so the reserved space suffices.
// utf8_next moves `i` forward itself.
std::vector<char32_t> _decode_utf8(std::string_view valid) {
    std::vector<char32_t> points;
    points.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        points.push_back(utf8_next(valid, i).value_or(0xFFFD));
    }
    return points;
}

bool _is_replaced(char32_t c) {
    switch (c) {
        case U'<':
        case U'>':
        case U':':
        case U'"':
        case U'/':
        case U'\\':
        case U'|':
        case U'?':
        case U'*':
            return true;
        default:
            break;
    }
    // Control characters and the bidirectional overrides and isolates, which can make a name
    // display as something other than what it is ("gpj.exe" shown as "exe.jpg").
    return c <= 0x1F || c == 0x7F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Unicode white space (the characters a general-purpose strip() removes).
bool _is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Drops matching characters at both ends only. The second loop stops at `first`, so a text that
// matches throughout becomes empty.
template <typename Predicate>
void _trim(std::vector<char32_t>& points, Predicate drop) {
    std::size_t first = 0;
    while (first < points.size() && drop(points[first])) {
        ++first;
    }
    std::size_t last = points.size();
    while (last > first && drop(points[last - 1])) {
        --last;
    }
    points = std::vector<char32_t>(points.begin() + static_cast<std::ptrdiff_t>(first),
                                   points.begin() + static_cast<std::ptrdiff_t>(last));
}

// Superscript one, two and three stand apart from the other superscript digits in Unicode, hence
// the separate values.
bool _is_device_digit(char32_t c) {
    return (c >= U'0' && c <= U'9') || c == 0xB9 || c == 0xB2 || c == 0xB3 || c == 0x2070 ||
           (c >= 0x2074 && c <= 0x2079);
}

char32_t _ascii_upper(char32_t c) {
    return (c >= U'a' && c <= U'z') ? c - U'a' + U'A' : c;
}

// Windows opens the device for such a name whatever follows the first dot, and ignores blanks
// before that dot.
bool _is_device_name(const std::vector<char32_t>& points) {
    // For "nul .txt" the loop collects "NUL " and the blank then comes off, which leaves the
    // device name "NUL".
    std::vector<char32_t> stem;
    for (const char32_t c : points) {
        if (c == U'.')
            break;
        stem.push_back(_ascii_upper(c));
    }
    while (!stem.empty() && stem.back() == U' ') {
        stem.pop_back();
    }
    const auto starts = [&](std::u32string_view word) {
        // The shorter of the two lengths keeps the view inside a stem that has fewer characters
        // than the word.
        return std::u32string_view(stem.data(), std::min(stem.size(), word.size())) == word;
    };
    // The exact sizes keep longer names usable: "console" and "com10" are no device names, while
    // "com1.txt" is one.
    if (stem.size() == 3) {
        return starts(U"CON") || starts(U"PRN") || starts(U"AUX") || starts(U"NUL");
    }
    if (stem.size() == 4 && (starts(U"COM") || starts(U"LPT"))) {
        return _is_device_digit(stem[3]);
    }
    return false;
}

bool _exists(const std::filesystem::path& path) {
    std::error_code error;
    // Looks at a link itself and not at its target, so a dangling link still counts as taking the
    // name.
    const auto status = std::filesystem::symlink_status(path, error);
    if (error) {
        // Only a name known to be free counts as free.
        return error != std::errc::no_such_file_or_directory;
    }
    return std::filesystem::exists(status);
}

// Splits off the suffix: from the last dot, when that dot neither starts nor ends the name.
std::pair<std::string, std::string> _split_suffix(std::string_view name) {
    // "archive.tar.gz" splits into "archive.tar" and ".gz"; ".profile" and "name." have no suffix.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return {std::string(name), std::string()};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// Keeps the UTF-8 and UTF-16 sizes of one name side by side, so that a character can be taken off
// without counting the rest again. A character from U+10000 on adds 4 bytes and 2 units, U+00E9
// adds 2 bytes and 1 unit.
struct NameLength {
    std::size_t bytes = 0;
    std::size_t units = 0;

    static std::size_t bytes_of(char32_t c) {
        return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    static std::size_t units_of(char32_t c) { return c < 0x10000 ? 1 : 2; }
    void add(char32_t c) {
        bytes += bytes_of(c);
        units += units_of(c);
    }
    void remove(char32_t c) {
        bytes -= bytes_of(c);
        units -= units_of(c);
    }
    bool fits(detail::NameLimit limit) const {
        return bytes <= limit.utf8_bytes && units <= limit.utf16_units;
    }
};

NameLength _length_of(const std::vector<char32_t>& points) {
    NameLength length;
    for (const char32_t c : points) {
        length.add(c);
    }
    return length;
}

}  // namespace

std::string safe_filename(std::string_view name) {
    std::vector<char32_t> points = _decode_utf8(utf8_replace_invalid(name));
    // Replacing comes before trimming, so a tab or line break at either end becomes "_" and stays.
    for (char32_t& c : points) {
        if (_is_replaced(c))
            c = U'_';
    }
    _trim(points, _is_space);
    _trim(points, [](char32_t c) { return c == U'.'; });
    // Trimming dots can bare white space again: ". ." loses both dots and leaves a single blank,
    // which must not become a name.
    bool blank = true;
    for (const char32_t c : points) {
        blank = blank && _is_space(c);
    }
    if (blank)
        return std::string(FALLBACK_NAME);
    std::string safe;
    // Checked after trimming, which can itself produce a device name: "con." becomes "con" and is
    // stored as "_con".
    if (_is_device_name(points))
        safe += '_';
    for (const char32_t c : points) {
        append_utf8(c, safe);
    }
    return safe;
}

namespace detail {

NameLimit NameLimit::less(std::size_t reserved) const {
    // Subtracting at most the value itself stops at 0, where a plain unsigned subtraction would
    // wrap to a huge limit.
    return {utf8_bytes - std::min(utf8_bytes, reserved),
            utf16_units - std::min(utf16_units, reserved)};
}

std::string fit_name(std::string_view name, NameLimit limit) {
    const std::vector<char32_t> whole = _decode_utf8(utf8_replace_invalid(name));
    // Covers stem and suffix together, so it stays right for either way of splitting below.
    NameLength length = _length_of(whole);
    if (length.fits(limit))
        return std::string(name);
    const auto [stem_text, suffix_text] = _split_suffix(name);
    std::vector<char32_t> stem = _decode_utf8(utf8_replace_invalid(stem_text));
    std::vector<char32_t> suffix = _decode_utf8(utf8_replace_invalid(suffix_text));
    // A suffix that leaves no room for a stem is cut like the rest of the name.
    NameLength shortest = _length_of(suffix);
    // The smallest name that keeps the suffix is one stem character plus the suffix; if even that
    // is too long, the suffix is given up.
    if (!stem.empty())
        shortest.add(stem.front());
    if (suffix.empty() || !shortest.fits(limit)) {
        stem = whole;
        suffix.clear();
    }
    // With a limit of 10 bytes "holiday.jpeg" has 12, so two characters come off the stem and
    // "holid.jpeg" remains. One stem character is kept even when the limit is smaller.
    while (stem.size() > 1 && !length.fits(limit)) {
        length.remove(stem.back());
        stem.pop_back();
    }
    // Windows drops blanks and dots at the end of a name and opens a device for CON and its kin.
    const auto unusable = [&] {
        std::vector<char32_t> result = stem;
        result.insert(result.end(), suffix.begin(), suffix.end());
        const char32_t last = result.back();
        return _is_device_name(result) || _is_space(last) || last == U'.';
    };
    // A cut can create a bad name: "console" cut to 3 bytes is "con", so one more character goes
    // and "co" is left.
    while (stem.size() > 1 && unusable()) {
        stem.pop_back();
    }
    std::string fitted;
    for (const char32_t c : stem) {
        append_utf8(c, fitted);
    }
    for (const char32_t c : suffix) {
        append_utf8(c, fitted);
    }
    return fitted;
}

std::string numbered_name(std::string_view name, int n, NameLimit limit, bool keep_suffix) {
    if (n == 0)
        return fit_name(name, limit);
    const std::string number = " (" + std::to_string(n) + ")";
    // The number's room is set aside before the cut: with 255 bytes and " (12)" the name gets 250.
    const std::string fitted = fit_name(name, limit.less(number.size()));
    if (!keep_suffix)
        return fitted + number;
    // Splits the fitted name and not the original, because the cut may have given up the suffix.
    const auto [stem, suffix] = _split_suffix(fitted);
    return stem + number + suffix;
}

}  // namespace detail

std::filesystem::path unique_path(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.parent_path();
    const detail::NameLimit limit = detail::name_limit(folder);
    const std::string name = detail::fit_name(path_text(path.filename()), limit);
    std::filesystem::path candidate = folder / utf8_path(name);
    if (!_exists(candidate))
        return candidate;
    for (int n = 1; n <= detail::MAX_NUMBERED_NAMES; ++n) {
        candidate = folder / utf8_path(detail::numbered_name(name, n, limit));
        if (!_exists(candidate))
            return candidate;
    }
    throw std::runtime_error("Too many files named like " + name);
}

std::filesystem::path partial_file_path(const std::filesystem::path& destination_dir,
                                        std::string_view filename, std::string_view file_id,
                                        int n) {
    std::string tail = ".";
    tail += file_id;
    if (n > 0)
        tail += " (" + std::to_string(n) + ")";
    tail += ".part";
    // The tail is never cut. With a 22-character ID and no number it takes 1 + 22 + 5 = 28 bytes,
    // which leaves 227 of 255 for the file name.
    const detail::NameLimit limit = detail::name_limit(destination_dir).less(tail.size());
    return destination_dir / utf8_path(detail::fit_name(filename, limit) + tail);
}

std::filesystem::path utf8_path(std::string_view text) {
    // The char8_t text tells the path that its input is UTF-8; plain char would be read in the
    // platform's narrow encoding.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

bool is_safe_file_id(std::string_view file_id) {
    if (file_id.size() != FILE_ID_LENGTH)
        return false;
    for (const char c : file_id) {
        // The allowed set has neither a dot nor a separator, and the spelled-out ranges do not
        // depend on the locale as isalnum would.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace velorin
