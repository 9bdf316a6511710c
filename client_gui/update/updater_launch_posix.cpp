// SPDX-License-Identifier: Apache-2.0
#include "client_gui/update/updater_launch.hpp"

#include <stdexcept>

namespace velorin {

// Throws whatever the arguments are, so a caller must be ready to leave the download as a saved
// file.
void start_updater_script(const std::filesystem::path&, const UpdaterEnvironment&) {
    throw std::runtime_error("Installing an update needs Windows; the update was only saved.");
}

}  // namespace velorin
