// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string_view>

namespace velorin {

// Replaces the file at `path` with `data` so that a crash or a failed write leaves either the old
// file or the new one, never a truncated mix: the data goes to a new file in the same folder,
// reaches the disk, and is then renamed over `path`. The folder must exist. On POSIX systems the
// new file is readable and writable by its owner only. Throws std::runtime_error naming the path
// and the cause; the old file and the folder are then as they were (no temporary file is left
// behind).
void write_file_atomically(const std::filesystem::path& path, std::string_view data);

}  // namespace velorin
