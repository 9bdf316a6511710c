// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include "velorin/files/free_space.hpp"

namespace velorin {

std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) {
    std::filesystem::path asked = folder;
    for (;;) {
        // What is free for this user, quotas included.
        ULARGE_INTEGER available{};
        if (::GetDiskFreeSpaceExW(asked.c_str(), &available, nullptr, nullptr))
            return static_cast<std::uint64_t>(available.QuadPart);
        if (!asked.has_relative_path() || asked.parent_path() == asked)
            return std::nullopt;
        asked = asked.parent_path();
    }
}

}  // namespace velorin
