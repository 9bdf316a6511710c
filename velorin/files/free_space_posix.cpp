// SPDX-License-Identifier: Apache-2.0
#include <sys/statvfs.h>

#include "velorin/files/free_space.hpp"

namespace velorin {

std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) {
    std::filesystem::path asked = folder;
    for (;;) {
        struct statvfs info {};
        // f_bavail leaves out blocks reserved for privileged users and counts units of f_frsize:
        // 1000 units of 4096 bytes give 4096000. The cast keeps the product in 64 bits.
        if (::statvfs(asked.c_str(), &info) == 0)
            return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
        if (!asked.has_relative_path() || asked.parent_path() == asked)
            return std::nullopt;
        asked = asked.parent_path();
    }
}

}  // namespace velorin
