// SPDX-License-Identifier: Apache-2.0
#pragma once

// Room left on the file system a download goes to (free_space_posix.cpp, free_space_win.cpp).

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velorin {

// The bytes this user may still write on the file system that holds `folder`, or that would
// hold it once made (its nearest existing parent folder is asked); no value when the system
// does not say.
std::optional<std::uint64_t> free_space(const std::filesystem::path& folder);

}  // namespace velorin
