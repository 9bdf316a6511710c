/*
 * Reads the settings from a JSON file, turns them into fields and back, and writes them out as
 * indented text. Loading gives either a parsed object or an empty one, and _settings_fields
 * supplies the defaults, so an absent or malformed file reads like one with no settings. On the
 * way back _settings_record trims the fields into a new object, _config_text lays it out, and
 * _save_config hands that to _write_file_atomically. The load and save overloads without a path
 * both take it from _config_path, so they agree on the file.
 */
#include "client_gui/settings_file.hpp"

#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "client_gui/atomic_file.hpp"
#include "client_gui/defaults.hpp"
#include "client_gui/user_folders.hpp"
#include "client_gui/user_text.hpp"
#include "velorin/encoding.hpp"
#include "velorin/values.hpp"

namespace velorin {
namespace {

#ifdef _WIN32
constexpr std::string_view LINE_BREAK = "\r\n";
#else
constexpr std::string_view LINE_BREAK = "\n";
#endif

void _write_indent(int level, std::string& out) {
    out += LINE_BREAK;
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Object members come out of nlohmann::json already sorted by byte, which for UTF-8 is code point
// order. Scalars and keys use the canonical writer, whose escapes and number forms are the ones
// wanted here.
void _write_value(const nlohmann::json& value, int level, std::string& out) {
    // An empty object or array skips both branches and goes whole to canonical_json, so it is not
    // spread over two lines. For {"a":[1]} the lines are "{", the key and "[" indented by 2, the 1
    // by 4, "]" by 2 and "}" by 0.
    if (value.is_object() && !value.empty()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            _write_indent(level + 1, out);
            // Wrapping the key as a JSON string gives it the same quotes and escapes as a string
            // value.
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

std::string _trimmed_or(std::string_view text, std::string_view fallback) {
    const std::string_view trimmed = _trim_white_space(text);
    return std::string(trimmed.empty() ? fallback : trimmed);
}

}  // namespace

std::filesystem::path _config_path() {
    // The first base found wins: APPDATA, then XDG_CONFIG_HOME outside Windows, then .config in
    // the home folder.
    std::optional<std::filesystem::path> base = _env_folder("APPDATA");
#ifndef _WIN32
    if (!base)
        base = _env_folder("XDG_CONFIG_HOME");
#endif
    if (!base)
        base = _home_folder() / ".config";
    return *base / "VelorinTransfer" / "config.json";
}

std::string _default_save_dir() {
    return _path_text(_home_folder() / "Downloads" / "Velorin");
}

nlohmann::json _load_config() {
    return _load_config(_config_path());
}

nlohmann::json _load_config(const std::filesystem::path& path) {
    std::error_code error;
    // The overload with an error code reports a failed lookup as false instead of throwing, so it
    // ends like a missing file.
    if (!std::filesystem::is_regular_file(path, error))
        return nlohmann::json::object();
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return nlohmann::json::object();
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        return nlohmann::json::object();
    // The JSON parser would skip a byte-order mark; the file format does not allow one.
    if (text.starts_with("\xEF\xBB\xBF") || !is_valid_utf8(text))
        return nlohmann::json::object();
    nlohmann::json config = parse_outside_json(text);
    // A top-level array, number or string is refused too, so callers can look up members without
    // checking the type.
    if (config.is_discarded() || !config.is_object())
        return nlohmann::json::object();
    return config;
}

void _save_config(const nlohmann::json& config) {
    _save_config(config, _config_path());
}

void _save_config(const nlohmann::json& config, const std::filesystem::path& path) {
    // The whole text is built before the disk is touched, so an exception while formatting leaves
    // the old file alone.
    const std::string text = _config_text(config);
    // A bare file name has no parent, and there is then no folder to create.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    _write_file_atomically(path, text);
}

std::string _config_text(const nlohmann::json& config) {
    std::string out;
    _write_value(config, 0, out);
    return out;
}

bool _config_bool(const nlohmann::json* value, bool fallback) {
    // Only an absent value or a JSON null takes the fallback; every other value decides for
    // itself.
    if (value == nullptr || value->is_null())
        return fallback;
    if (value->is_boolean())
        return value->get<bool>();
    if (value->is_number())
        return value->get<double>() != 0.0;
    if (!value->is_string())
        return true;  // the text of an array or object is never one of the false words
    // " Off " becomes "off" and is false. A blank text is false as well, not the fallback, and a
    // word outside the list, such as "maybe", is true.
    const std::string word = _ascii_lower(_trim_white_space(value->get_ref<const std::string&>()));
    return !(word.empty() || word == "0" || word == "no" || word == "off" || word == "false");
}

SettingsFields _settings_fields(const nlohmann::json& config) {
    SettingsFields fields;
    fields.relay_url = _member_text_or(config, "relay_url", DEFAULT_RELAY);
    fields.api_url = _member_text_or(config, "api_url", DEFAULT_API);
    fields.display_name = _member_text_or(config, "display_name", "");
    fields.save_dir = _member_text_or(config, "save_dir", _default_save_dir());
    fields.auto_download = _config_bool(_member(config, "auto_download"), true);
    return fields;
}

nlohmann::json _settings_record(const SettingsFields& fields, const nlohmann::json& contacts) {
    // The record starts empty, so keys of a loaded config other than the six set here are not
    // carried into it.
    nlohmann::json record = nlohmann::json::object();
    record["api_url"] = _trimmed_or(fields.api_url, DEFAULT_API);
    record["auto_download"] = fields.auto_download;
    record["contacts"] = contacts;
    // Unlike the two addresses and the folder, a blank name has no default and is stored empty.
    record["display_name"] = std::string(_trim_white_space(fields.display_name));
    record["relay_url"] = _trimmed_or(fields.relay_url, DEFAULT_RELAY);
    record["save_dir"] = _trimmed_or(fields.save_dir, _default_save_dir());
    return record;
}

}  // namespace velorin
