// SPDX-License-Identifier: Apache-2.0
#pragma once

// Where a file of a received folder goes. A sender names the place with a "/"-separated path
// relative to the sent folder's parent; that path is outside input, so it is read into parts
// that are each a safe file name, and refused when it could climb out of the destination.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velorin {

// Folders and file together; deeper trees are refused.
inline constexpr std::size_t MAX_TREE_DEPTH = 64;

struct TreePlace {
    std::vector<std::string> folders;  // the sent folder first; never empty
    std::string filename;
};

// Reads `relative_path` for a file to be stored under `destination`. Every part goes through
// safe_filename and detail::fit_name. Throws std::runtime_error with the reason for an absolute
// path, an empty, "." or ".." part, a path without a folder, more than MAX_TREE_DEPTH parts, or a
// whole path longer than the platform takes.
TreePlace parse_relative_path(std::string_view relative_path,
                              const std::filesystem::path& destination);

namespace detail {

// The longest path, in bytes of UTF-8, that the platform's file functions take.
std::size_t max_path_length();

}  // namespace detail

}  // namespace velorin
