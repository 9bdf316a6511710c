// SPDX-License-Identifier: Apache-2.0
#include "client_gui/system/user_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace velorin {

std::optional<std::filesystem::path> env_folder(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::filesystem::path(value);
}

std::filesystem::path home_folder() {
    // A HOME that is set and not empty wins over the account database.
    if (auto home = env_folder("HOME"))
        return *home;
    // sysconf gives -1 when the system states no limit, and the fixed size then serves.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown user is not an error for getpwuid_r: it returns 0 and leaves found null, so both
    // are tested.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
        return {};
    }
    // pw_dir points into the local buffer, so the text must be copied into a path before
    // returning.
    return std::filesystem::path(found->pw_dir);
}

std::filesystem::path path_from_text(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

}  // namespace velorin
