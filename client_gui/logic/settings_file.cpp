// SPDX-License-Identifier: Apache-2.0
#include "client_gui/logic/settings_file.hpp"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "client_gui/logic/defaults.hpp"
#include "client_gui/logic/user_text.hpp"
#include "client_gui/system/atomic_file.hpp"
#include "client_gui/system/user_folders.hpp"
#include "velorin/common/encoding.hpp"
#include "velorin/common/lenient_json.hpp"

namespace velorin {
namespace {

#ifdef _WIN32
// Finds, reads, repairs, sets aside and writes the JSON settings file, and converts between its
// record and the window's fields. Reading runs from raw bytes through the UTF-8 check and the
// surrogate repair to the parser, and reports trouble as a text beside an empty record. Writing
// goes the other way: the fields become a fresh record, the record becomes indented text, and that
// text replaces the file. An unreadable file has to be set aside before the next save, because
// saving replaces whatever is at the path.
constexpr std::string_view LINE_BREAK = "\r\n";
#else
constexpr std::string_view LINE_BREAK = "\n";
#endif

// The line break comes before the indentation, so each item opens its own line and nothing follows
// the last closing bracket.
void _write_indent(int level, std::string& out) {
    out += LINE_BREAK;
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Object members come out of nlohmann::json already sorted by byte, which for UTF-8 is code point
// order. Scalars and keys use the canonical writer, whose escapes and number forms are the ones
// wanted here.
void _write_value(const nlohmann::json& value, int level, std::string& out) {
    // Empty objects and arrays fall through to the canonical writer in the last branch; here they
    // would be split over two lines.
    if (value.is_object() && !value.empty()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            _write_indent(level + 1, out);
            // Wrapping the key in a JSON string value lets the canonical writer add the quotes and
            // escapes.
            out += canonical_json(nlohmann::json(it.key()));
            out += ": ";
            _write_value(it.value(), level + 1, out);
        }
        _write_indent(level, out);
        out += '}';
    } else if (value.is_array() && !value.empty()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ',';
            first = false;
            _write_indent(level + 1, out);
            _write_value(item, level + 1, out);
        }
        _write_indent(level, out);
        out += ']';
    } else {
        out += canonical_json(value);
    }
}

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// The value of the four hexadecimal digits of a backslash-u escape at `at` (which points at the
// backslash), or -1 when there is no such escape there.
long _unicode_escape_at(std::string_view text, std::size_t at) {
    // The length test comes first, so the caller may pass a position at or past the end and gets
    // -1 instead of a read outside the text.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return -1;
    long value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return -1;
        // Each digit moves the earlier ones up by four bits: D83D runs through 13, 216 and 3459 to
        // 55357.
        value = value * 16 + digit;
    }
    return value;
}

// The -1 that stands for "no escape" lies outside this range and the low one, so callers need no
// separate test for it.
bool _is_high_surrogate(long unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool _is_low_surrogate(long unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The JSON text with every escaped surrogate that lacks its other half replaced by the escape of
// U+FFFD, which the parser would otherwise refuse. Pairs and everything else stay as they are.
std::string _mend_lone_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Escapes matter only inside strings. A backslash elsewhere is copied as it is and left to the
    // parser to judge.
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            out += c;
            continue;
        }
        if (c == '"') {
            in_string = false;
        } else if (c == '\\') {
            const long unit = _unicode_escape_at(text, i);
            // A high half directly followed by a low half is one character. Its two escapes take
            // 12 bytes, copied together; i moves on by 11 and the loop adds the last step. Without
            // that jump the low half would be met alone and replaced.
            if (_is_high_surrogate(unit) && _is_low_surrogate(_unicode_escape_at(text, i + 6))) {
                out.append(text.substr(i, 12));
                i += 11;
            } else if (_is_high_surrogate(unit) || _is_low_surrogate(unit)) {
                // The replacement is six characters long like the escape it stands for, so the
                // text keeps its length.
                out += "\\ufffd";
                i += 5;
            } else if (i + 1 < text.size()) {
                // Copying the backslash with the character after it keeps an escaped quote from
                // ending the string. It also keeps the second of two backslashes from being read
                // as the start of a new escape when a "u" follows.
                out += c;
                out += text[++i];
            } else {
                out += c;
            }
            continue;
        }
        out += c;
    }
    return out;
}

std::string _utc_stamp(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char stamp[32];
    // The stamp has no colons, which Windows does not allow in file names. For a four-digit year
    // it takes 16 characters and the terminator, well within the buffer.
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return stamp;
}

// Links or copies `from` to `to`; false when `to` exists already. Throws for other failures.
bool _keep_as(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    // Creating a link fails when the target name exists, so an earlier backup cannot be
    // overwritten. The two names then share the same bytes until one of them is replaced.
    std::filesystem::create_hard_link(from, to, error);
    if (!error)
        return true;
    if (error == std::errc::file_exists)
        return false;
    // Some file systems have no hard links; a copy keeps the bytes just as well.
    if (std::filesystem::exists(to, error))
        return false;
    // With copy_options::none an existing target is an error, so a name taken since the check
    // above still yields false and the caller moves on to another.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, error);
    if (!error)
        return true;
    if (error == std::errc::file_exists)
        return false;
    throw std::runtime_error("The unreadable settings file could not be kept as " + path_text(to) +
                             ": " + error.message());
}

std::string _trimmed_or(std::string_view text, std::string_view fallback) {
    const std::string_view trimmed = trim_unicode_blanks(text);
    return std::string(trimmed.empty() ? fallback : trimmed);
}

}  // namespace

std::filesystem::path config_path() {
    // APPDATA is looked up on every system, so it wins over XDG_CONFIG_HOME wherever it is set.
    std::optional<std::filesystem::path> base = env_folder("APPDATA");
#ifndef _WIN32
    if (!base)
        base = env_folder("XDG_CONFIG_HOME");
#endif
    if (!base)
        base = home_folder() / ".config";
    return *base / "VelorinTransfer" / "config.json";
}

std::string default_save_dir() {
    return path_text(home_folder() / "Downloads" / "Velorin");
}

nlohmann::json load_config() {
    return load_config(config_path());
}

nlohmann::json load_config(const std::filesystem::path& path) {
    return read_config(path).record;
}

LoadedConfig read_config(const std::filesystem::path& path) {
    LoadedConfig loaded;
    std::error_code error;
    // The overload with an error code does not throw. A path that cannot be examined gives false
    // here and so counts as missing, without a problem text.
    if (!std::filesystem::is_regular_file(path, error))
        return loaded;
    std::ifstream file(path, std::ios::binary);
    std::string text;
    if (file)
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // A file that did not open skips the read above and is caught here, as is one whose stream
    // went bad.
    if (!file || file.bad()) {
        loaded.problem = "it cannot be opened";
        return loaded;
    }
    // Editors add a byte-order mark to UTF-8 files; it says nothing about the settings.
    std::string_view body(text);
    if (body.starts_with(BYTE_ORDER_MARK))
        body.remove_prefix(BYTE_ORDER_MARK.size());
    // The check must come before the repair, which walks the text byte by byte. In valid UTF-8 the
    // bytes of longer characters are all above 0x7F, so none can pass for a quote or a backslash.
    if (!is_valid_utf8(body)) {
        loaded.problem = "it is not UTF-8 text";
        return loaded;
    }
    nlohmann::json config = parse_outside_json(_mend_lone_surrogates(body));
    if (config.is_discarded()) {
        loaded.problem = "it is not valid JSON";
    } else if (!config.is_object()) {
        loaded.problem = "it does not hold a JSON object";
    } else {
        // The record is filled only on this path, where `problem` stays empty; a caller that sees
        // a problem always has an empty object beside it.
        loaded.record = std::move(config);
    }
    return loaded;
}

std::filesystem::path keep_unreadable_config(const std::filesystem::path& path,
                                             std::chrono::system_clock::time_point now) {
    // The stamp is made once, so all attempts share it and differ only in their number.
    const std::string base = path.filename().string() + ".unreadable-" + _utc_stamp(now);
    // The first attempt uses the plain name, the second adds "-2" and the last "-100". A taken
    // name leads to the next attempt, while any other failure leaves the loop as the exception
    // from _keep_as.
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::filesystem::path backup =
            path.parent_path() / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
        if (_keep_as(path, backup))
            return backup;
    }
    throw std::runtime_error(
        "The unreadable settings file could not be kept: every name for "
        "its copy beside it is taken.");
}

void save_config(const nlohmann::json& config) {
    save_config(config, config_path());
}

void save_config(const nlohmann::json& config, const std::filesystem::path& path) {
    // The text is built before the folders are created, so a record that cannot be written as text
    // fails with the disk untouched.
    const std::string text = config_text(config);
    // A bare file name has no parent, and there is then no folder to create.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    write_file_atomically(path, text);
}

std::string config_text(const nlohmann::json& config) {
    std::string out;
    _write_value(config, 0, out);
    return out;
}

bool config_bool(const nlohmann::json* value, bool fallback) {
    if (value == nullptr || value->is_null())
        return fallback;
    if (value->is_boolean())
        return value->get<bool>();
    // Compared as a double, so 0 and 0.0 are false while 0.5 and -1 are true.
    if (value->is_number())
        return value->get<double>() != 0.0;
    if (!value->is_string())
        return true;  // the text of an array or object is never one of the false words
    // " OFF " becomes "off" and is false. The test lists only the false words, so an unknown text
    // such as "maybe" is true.
    const std::string word = ascii_lower(trim_unicode_blanks(value->get_ref<const std::string&>()));
    return !(word.empty() || word == "0" || word == "no" || word == "off" || word == "false");
}

// The keys and defaults here must match those in settings_record, or a saved setting would not
// come back at the next start.
SettingsFields settings_fields(const nlohmann::json& config) {
    SettingsFields fields;
    fields.relay_url = member_text_or(config, "relay_url", DEFAULT_RELAY);
    fields.api_url = member_text_or(config, "api_url", DEFAULT_API);
    fields.display_name = member_text_or(config, "display_name", "");
    fields.save_dir = member_text_or(config, "save_dir", default_save_dir());
    fields.auto_download = config_bool(json_member(config, "auto_download"), true);
    fields.keep_in_tray = config_bool(json_member(config, "keep_in_tray"), false);
    fields.allow_direct = config_bool(json_member(config, "allow_direct"), true);
    return fields;
}

nlohmann::json settings_record(const SettingsFields& fields, const nlohmann::json& contacts) {
    nlohmann::json record = nlohmann::json::object();
    record["allow_direct"] = fields.allow_direct;
    record["api_url"] = _trimmed_or(fields.api_url, DEFAULT_API);
    record["auto_download"] = fields.auto_download;
    record["contacts"] = contacts;
    // The display name has no default to fall back on, so a blank field is stored as an empty
    // text.
    record["display_name"] = std::string(trim_unicode_blanks(fields.display_name));
    record["keep_in_tray"] = fields.keep_in_tray;
    record["relay_url"] = _trimmed_or(fields.relay_url, DEFAULT_RELAY);
    record["save_dir"] = _trimmed_or(fields.save_dir, default_save_dir());
    return record;
}

}  // namespace velorin
