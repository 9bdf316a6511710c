// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Starting the program when the person logs in: an XDG autostart entry on Linux and other free
// desktops, the `Run` key of the user's registry on Windows. Either starts the program with
// START_HIDDEN_ARGUMENT, so that it waits in the system tray.
namespace velorin {

inline constexpr const char* START_HIDDEN_ARGUMENT = "--hidden";

// Whether the program is started at login: the entry is there and the desktop has not switched
// it off.
bool starts_at_login();

// Writes or removes the entry; `program` is the executable it starts. Throws std::runtime_error
// with a message for people.
void set_start_at_login(bool enabled, const std::filesystem::path& program);

// ---- The XDG autostart entry ----
// $XDG_CONFIG_HOME/autostart/velorin-transfer.desktop, or ~/.config/autostart/... .
std::filesystem::path autostart_entry_path();
// The entry's text: it starts `program` with START_HIDDEN_ARGUMENT. Throws std::runtime_error for
// a path that a desktop entry cannot hold (a line break or another control character in it).
std::string autostart_entry_text(const std::filesystem::path& program);
// `argument` as a desktop entry's Exec line takes it: quoted when it holds a reserved
// character, with `"`, `` ` ``, `$` and `\` escaped inside the quotes, every `%` doubled, and
// then every `\` doubled again for the entry's string escapes.
std::string desktop_exec_argument(std::string_view argument);
// False when the entry is marked hidden ("Hidden=true") or switched off
// ("X-GNOME-Autostart-enabled=false"), as the desktop's settings do it.
bool autostart_entry_enabled(std::string_view text);

}  // namespace velorin
