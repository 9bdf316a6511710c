// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <stdexcept>
#include <system_error>

#include "velorin/files/partial_file.hpp"
#include "velorin/files/safe_filename.hpp"
#include "velorin/files/tree_move.hpp"

namespace velorin::detail {
namespace {

namespace fs = std::filesystem;

// Windows has no openat: each level is checked to be a plain folder (no link or junction, which
// are reparse points) right before it is used.
void _require_plain_folder(const fs::path& folder) {
    // Reports the attributes of a link itself and not those of its target, which is what makes the
    // reparse point visible.
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    // A failed query, as for a folder that does not exist, is refused too.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        throw std::runtime_error("Refusing to store into " + path_text(folder) +
                                 ": it is a link or not a folder.");
    }
}

// True when this call made the folder.
bool _make_new_folder(const fs::path& folder) {
    if (::CreateDirectoryW(folder.c_str(), nullptr))
        return true;
    // This error also comes when a file has the name, so false does not prove that a folder is
    // there.
    if (::GetLastError() == ERROR_ALREADY_EXISTS)
        return false;
    throw std::runtime_error("Could not create " + path_text(folder) + ": " +
                             std::system_category().message(static_cast<int>(::GetLastError())));
}

}  // namespace

std::size_t max_path_length() {
    // MAX_PATH counts the terminating null as well.
    return MAX_PATH - 1;
}

bool make_top_folder(const fs::path& destination, const std::string& name) {
    return _make_new_folder(destination / utf8_path(name));
}

fs::path move_into_tree(const fs::path& destination, const std::string& top, const TreePlace& place,
                        const PartialFile& file) {
    const NameLimit limit{255, 255};
    fs::path where = destination / utf8_path(top);
    // The top folder is not made here; it must already exist from make_top_folder.
    _require_plain_folder(where);
    // Index 0 is left out because `top`, possibly a numbered form of it, takes its place.
    for (std::size_t i = 1; i < place.folders.size(); ++i) {
        where /= utf8_path(place.folders[i]);
        // Whether the folder is new does not matter; the check after it rejects an existing file
        // or link.
        _make_new_folder(where);
        _require_plain_folder(where);
    }
    for (int n = 0; n <= MAX_NUMBERED_NAMES; ++n) {
        const std::string name = numbered_name(place.filename, n, limit);
        // The target is given as a whole path with 0 in place of a folder handle. A false result
        // moves on to the next number.
        if (move_open_file(file, 0, where / utf8_path(name)))
            return where / utf8_path(name);
    }
    throw std::runtime_error("Too many files named like " + place.filename);
}

}  // namespace velorin::detail
