#pragma once

#include <filesystem>

namespace velorin {

// Starts the updater script with the command interpreter, without a console window, and returns
// at once. Throws std::runtime_error when it cannot be started (always on systems other than
// Windows, which have no command interpreter for the script).
void _start_updater_script(const std::filesystem::path& script);

}  // namespace velorin
