// SPDX-License-Identifier: Apache-2.0
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "client_gui/system/atomic_file.hpp"
#include "client_gui/system/autostart.hpp"
#include "client_gui/system/user_folders.hpp"

namespace velorin {

// Being listed is not enough: the entry must exist as a regular file, and its text must also pass
// autostart_entry_enabled.
bool starts_at_login() {
    const std::filesystem::path entry = autostart_entry_path();
    std::error_code failed;
    // The error_code form makes a missing entry or an unreachable folder count as "off" instead of
    // throwing.
    if (!std::filesystem::is_regular_file(entry, failed)) {
        return false;
    }
    std::ifstream in(entry, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // The iterators read the stream's buffer directly, so a file that could not be opened shows
    // only in the fail bit set by the constructor. That case answers false without judging the
    // empty text.
    return in.good() || in.eof() ? autostart_entry_enabled(text) : false;
}

void set_start_at_login(bool enabled, const std::filesystem::path& program) {
    const std::filesystem::path entry = autostart_entry_path();
    std::error_code failed;
    if (!enabled) {
        // Removing a file that is not there sets no error, so switching off twice succeeds.
        std::filesystem::remove(entry, failed);
        if (failed) {
            throw std::runtime_error("Could not remove " + path_text(entry) + ": " +
                                     failed.message());
        }
        return;
    }
    // Tested after the removal branch, so an unknown program path never prevents switching off.
    if (program.empty()) {
        throw std::runtime_error(
            "The program's own path is unknown, so it cannot be started at "
            "login.");
    }
    std::filesystem::create_directories(entry.parent_path(), failed);
    if (failed) {
        throw std::runtime_error("Could not create " + path_text(entry.parent_path()) + ": " +
                                 failed.message());
    }
    write_file_atomically(entry, autostart_entry_text(program));
}

}  // namespace velorin
