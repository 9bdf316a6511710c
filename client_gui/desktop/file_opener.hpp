// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <functional>
#include <string>

// Handing a file or folder to the desktop. Both return whether a program to show it could be
// started; neither waits for that program. Where the desktop's opener tells only later that it
// found nothing to open the path with (xdg-open exits with a status), `failed` is called then, on
// the GUI thread, with the reason for people.
namespace velorin {

using OpenFailed = std::function<void(const std::string& reason)>;

// The reason when no program could be started at all.
inline constexpr const char* NO_OPENER = "no program to open files and folders could be started.";

// Opens the file or folder with the desktop's default action (a folder opens in the file
// manager).
bool open_with_desktop(const std::filesystem::path& path, OpenFailed failed = {});

// Shows the file manager with `absolute` selected where the platform can; elsewhere opens the
// folder that contains a file, or `absolute` itself when it is not a file.
bool reveal_in_file_manager(const std::filesystem::path& absolute, OpenFailed failed = {});

}  // namespace velorin
