// SPDX-License-Identifier: Apache-2.0
#include "client_gui/system/autostart.hpp"

#include <stdexcept>

#include "client_gui/system/user_folders.hpp"

namespace velorin {
namespace {

std::string_view _trimmed(std::string_view text) {
    // The carriage return is in the set so that lines ending in CRLF compare like the others.
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    // For "  a=b " the first kept index is 2 and the last is 4, so the length is 3.
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

std::filesystem::path autostart_entry_path() {
    std::optional<std::filesystem::path> base = env_folder("XDG_CONFIG_HOME");
    if (!base) {
        base = home_folder() / ".config";
    }
    return *base / "autostart" / "velorin-transfer.desktop";
}

std::string desktop_exec_argument(std::string_view argument) {
    // The percent sign is not in this set, so "50%" stays unquoted and only becomes "50%%" in the
    // second pass.
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string quoted;
    if (argument.empty() || argument.find_first_of(reserved) != std::string_view::npos) {
        quoted += '"';
        for (const char c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') {
                quoted += '\\';
            }
            quoted += c;
        }
        quoted += '"';
    } else {
        quoted = argument;
    }
    // This pass must run on the finished quoted text, because the backslashes added above need
    // doubling too: a$b is first "a\$b" and then "a\\$b", and a single backslash in the argument
    // ends as four.
    std::string escaped;
    for (const char c : quoted) {
        if (c == '%') {
            escaped += "%%";
        } else if (c == '\\') {
            escaped += "\\\\";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string autostart_entry_text(const std::filesystem::path& program) {
    const std::string path = path_text(program);
    // Read as unsigned, or the bytes of non-ASCII characters could be negative, fall below 0x20
    // and be refused.
    for (const unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) {
            throw std::runtime_error("The program's path " + path +
                                     " cannot be written into a desktop entry.");
        }
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Velorin Transfer\n"
           "Comment=Stays reachable for saved contacts in the system tray\n"
           "Exec=" +
           desktop_exec_argument(path) + " " + START_HIDDEN_ARGUMENT +
           "\n"
           "Icon=velorin-transfer\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_entry_enabled(std::string_view text) {
    bool in_entry = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Without a final line break end is npos, and substr then takes the rest, so the last line
        // is still read.
        const std::string_view line = _trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.starts_with('[')) {
            // Another group header ends the main one, so a "Hidden=true" under it is ignored.
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!in_entry || equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = _trimmed(line.substr(0, equals));
        const std::string_view value = _trimmed(line.substr(equals + 1));
        // The first match settles the answer; a later line cannot switch the entry on again.
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return false;
        }
    }
    // Text without either mark counts as enabled, even empty text, so this says nothing about
    // whether an entry exists.
    return true;
}

}  // namespace velorin
