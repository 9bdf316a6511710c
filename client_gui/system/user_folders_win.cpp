// SPDX-License-Identifier: Apache-2.0
#include "client_gui/system/user_folders.hpp"

#include <cstdlib>

namespace velorin {

// Windows keeps the environment and paths in UTF-16; going through char8_t keeps non-ASCII
// names intact instead of passing them through the ANSI code page.
std::optional<std::filesystem::path> env_folder(const char* name) {
    const std::filesystem::path wide_name(name);
    const wchar_t* value = _wgetenv(wide_name.c_str());
    if (value == nullptr || *value == L'\0')
        return std::nullopt;
    return std::filesystem::path(value);
}

std::filesystem::path home_folder() {
    if (auto profile = env_folder("USERPROFILE"))
        return *profile;
    const auto drive = env_folder("HOMEDRIVE");
    const auto rest = env_folder("HOMEPATH");
    if (drive && rest)
        return std::filesystem::path(drive->native() + rest->native());
    return {};
}

std::filesystem::path path_from_text(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace velorin
