// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

// The per-user settings file "config.json": where it lives, reading it, writing it, and the
// record the window's fields turn into.
namespace velorin {

// The values of the window's settings fields, as shown on screen (untrimmed).
struct SettingsFields {
    std::string relay_url;
    std::string api_url;
    std::string display_name;
    std::string save_dir;
    bool auto_download = true;
    // Closing the window hides it into the tray instead of ending the program.
    bool keep_in_tray = false;
    // Transfers with a peer that can be reached directly skip the relay.
    bool allow_direct = true;
};

// {base}/VelorinTransfer/config.json, base being APPDATA when it is set and not empty; otherwise
// XDG_CONFIG_HOME on systems other than Windows, then the folder ".config" in the home folder.
// Creates nothing.
std::filesystem::path config_path();

// The folder "Downloads/Velorin" in the user's home folder, with the platform's separators.
std::string default_save_dir();

// What reading the settings file gave: its JSON object, or an empty object with, when a file was
// there but could not be used, the reason for people in `problem` (empty for a missing file).
struct LoadedConfig {
    nlohmann::json record = nlohmann::json::object();
    std::string problem;
};

// Never throws. A leading UTF-8 byte-order mark is skipped, and an escaped UTF-16 surrogate
// without its other half reads as U+FFFD (a text cannot hold half a character). A file that
// cannot be opened, bytes that are not UTF-8, malformed JSON and a value that is not an object
// are problems. Something other than a file in its place (a folder) counts as missing.
LoadedConfig read_config(const std::filesystem::path& path);

// The record alone: read_config(...).record.
nlohmann::json load_config();
nlohmann::json load_config(const std::filesystem::path& path);

// Keeps the file at `path` beside it as "{name}.unreadable-{UTC time as YYYYMMDDTHHMMSSZ}" (with
// "-2", "-3", ... appended when that name is taken; an existing file is never replaced), as a
// hard link where the file system allows it, otherwise as a copy. Returns the new path. Throws
// std::runtime_error with a message for people when no copy could be made.
std::filesystem::path keep_unreadable_config(const std::filesystem::path& path,
                                             std::chrono::system_clock::time_point now);

// Writes the record to the settings file, creating missing folders first, in the form
// config_text gives. The file is replaced atomically, so a failure leaves the previous file.
// Throws std::runtime_error for the write, std::filesystem::filesystem_error for the folders and
// DecodeError for a text in the record that is not UTF-8 (then before anything is touched).
void save_config(const nlohmann::json& config);
void save_config(const nlohmann::json& config, const std::filesystem::path& path);

// The file's text: members sorted by code point at every level, two spaces of indentation per
// level, every member and element on its own line, ": " after keys, "[]" and "{}" for empty
// containers, every character outside U+0020..U+007E escaped, no line break at the end; lines end
// in CR LF on Windows and LF elsewhere.
std::string config_text(const nlohmann::json& config);

// The truth of a stored value: missing (nullptr) or null gives `fallback`; a boolean itself; a
// number whether it is non-zero; a text is false when, trimmed and lower-cased, it is "", "0",
// "no", "off" or "false"; anything else is true.
bool config_bool(const nlohmann::json* value, bool fallback);

// The fields at start: each stored text when it is not empty-like (taken as text, untrimmed),
// otherwise DEFAULT_RELAY, DEFAULT_API, "" or default_save_dir(); auto-download by
// config_bool with fallback true, keep-in-tray with fallback false.
SettingsFields settings_fields(const nlohmann::json& config);

// The record to save (seven keys): the fields trimmed, an empty relay URL, API URL or download
// folder replaced by its default, and `contacts` (the contact list) unchanged. Keys of an earlier
// record are not carried over.
nlohmann::json settings_record(const SettingsFields& fields, const nlohmann::json& contacts);

}  // namespace velorin
