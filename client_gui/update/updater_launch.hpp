// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>

#include "client_gui/update/update_paths.hpp"

namespace velorin {

// Starts the updater script with the command interpreter, without a console window, and returns
// at once; the script finds its paths in `environment`. Throws std::runtime_error when it cannot
// be started (always on systems other than Windows, which have no command interpreter for the
// script).
void start_updater_script(const std::filesystem::path& script,
                          const UpdaterEnvironment& environment);

}  // namespace velorin
