// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>

// Handing a file or folder to the desktop. Both return whether a program to show it could be
// started; neither waits for that program.
namespace velorin {

// Opens the file or folder with the desktop's default action (a folder opens in the file
// manager).
bool open_with_desktop(const std::filesystem::path& path);

// Shows the file manager with `absolute` selected where the platform can; elsewhere opens the
// folder that contains a file, or `absolute` itself when it is not a file.
bool reveal_in_file_manager(const std::filesystem::path& absolute);

}  // namespace velorin
