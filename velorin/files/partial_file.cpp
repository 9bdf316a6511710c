// SPDX-License-Identifier: Apache-2.0
#include "velorin/files/partial_file.hpp"
#include "velorin/files/safe_filename.hpp"

namespace velorin {

std::filesystem::path move_to_free_name(const PartialFile& file,
                                        const std::filesystem::path& wanted,
                                        std::filesystem::path chosen) {
    const detail::OpenFolder folder(chosen.parent_path());
    // Each refusal means one more name is taken, so unique_path ends this loop at the latest
    // when all of its numbered names are.
    while (!detail::move_open_file(file, folder.handle(), folder.name_for(chosen))) {
        chosen = unique_path(wanted);
    }
    folder.sync();
    if (file.path().parent_path() != chosen.parent_path())
        sync_folder(file.path().parent_path());
    return chosen;
}

}  // namespace velorin
