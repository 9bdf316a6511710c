// SPDX-License-Identifier: Apache-2.0
#include "velorin/files/partial_file.hpp"
#include "velorin/files/safe_filename.hpp"

namespace velorin {

std::filesystem::path move_to_free_name(const std::filesystem::path& from,
                                        const std::filesystem::path& wanted,
                                        std::filesystem::path chosen) {
    // Each refusal means one more name is taken, so unique_path ends this loop at the latest
    // when all of its numbered names are.
    while (!detail::rename_without_replacing(from, chosen)) {
        chosen = unique_path(wanted);
    }
    return chosen;
}

}  // namespace velorin
