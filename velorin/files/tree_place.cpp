// SPDX-License-Identifier: Apache-2.0
#include "velorin/files/tree_place.hpp"

#include <stdexcept>

#include "velorin/files/safe_filename.hpp"
#include "velorin/files/tree_move.hpp"

namespace velorin {

// Gives the files of one sending a common top folder, even when the wanted name was already taken.
// The first file claims a name by creating the folder, and the choice is remembered under
// destination, sending and wanted name for the files that follow. If "photos" exists, the first
// file makes "photos (1)" and later ones join it, while another sending claims its own. The caller
// must hold the mutex.
const std::string& FolderPlacements::_top_folder(
    const std::filesystem::path& destination, const std::string& sending, const std::string& wanted,
    const std::function<bool(const std::string&)>& make_folder) {
    const auto key = std::make_tuple(path_text(destination), sending, wanted);
    const auto known = tops_.find(key);
    if (known != tops_.end())
        return known->second;
    for (int n = 0; n <= detail::MAX_NUMBERED_NAMES; ++n) {
        const std::string candidate = detail::numbered_name(wanted, n, {255, 255}, false);
        if (make_folder(candidate))
            return tops_.emplace(key, candidate).first->second;
    }
    throw std::runtime_error("Too many folders named like " + wanted);
}

std::filesystem::path FolderPlacements::place(const std::filesystem::path& destination,
                                              const std::string& sending, const TreePlace& place,
                                              const PartialFile& file) {
    // Held through the move as well, so placements run one at a time and `top` is used under the
    // lock.
    std::lock_guard lock(mutex_);
    const std::string& top = _top_folder(
        destination, sending, place.folders.front(),
        [&](const std::string& name) { return detail::make_top_folder(destination, name); });
    return detail::move_into_tree(destination, top, place, file);
}

}  // namespace velorin
