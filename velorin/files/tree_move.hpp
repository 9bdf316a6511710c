// SPDX-License-Identifier: Apache-2.0
#pragma once

// The platform steps of rebuilding a received tree (tree_move_posix.cpp, tree_move_win.cpp).

#include <cstddef>
#include <filesystem>
#include <string>

#include "velorin/files/partial_file.hpp"
#include "velorin/files/relative_path.hpp"

namespace velorin::detail {

// Makes the folder `name` directly in `destination`; false when something already has the name.
bool make_top_folder(const std::filesystem::path& destination, const std::string& name);

// Moves the open `file` (its partial name directly in `destination`) to
// `top`/`place.folders[1..]`/`place.filename` below `destination`, making the missing folders
// below `top`, never through a link, and under the first free numbered name when the file name
// is taken. Every folder on the way (the destination included) is durable once this returns.
// Returns the final path.
std::filesystem::path move_into_tree(const std::filesystem::path& destination,
                                     const std::string& top, const TreePlace& place,
                                     const PartialFile& file);

}  // namespace velorin::detail
