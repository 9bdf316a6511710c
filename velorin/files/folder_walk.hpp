// SPDX-License-Identifier: Apache-2.0
#pragma once

// The files a folder send offers: every regular file below the folder, in a stable order,
// read one folder at a time so that a tree of any size never sits in memory whole.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velorin {

struct FolderFile {
    std::filesystem::path path;
    // From the sent folder's parent, "/"-separated: "Album/2024/img 01.jpg".
    std::string relative_path;
    std::int64_t size = 0;
};

// Depth first; the entries of each folder in byte order of their names. Links are never
// followed (one could lead out of the folder), and links, sockets, pipes and devices are
// skipped, and so are folders whose files would lie deeper than a receiver takes.
class FolderWalk {
  public:
    // Called with one line for each entry left out.
    using SkipReport = std::function<void(const std::string& line)>;

    // Throws std::runtime_error when `folder` is not a folder (a link to one is taken: it is
    // what the user chose).
    explicit FolderWalk(const std::filesystem::path& folder, SkipReport report_skip = {});

    // The next regular file, or nothing once the walk is over.
    std::optional<FolderFile> next();
    // The sent folder's own name, the first part of every relative path.
    const std::string& top_name() const { return top_name_; }

  private:
    struct Level {
        std::filesystem::path folder;
        std::string relative;  // ends with "/"
        std::vector<std::filesystem::path> names;
        std::size_t next = 0;
    };
    void _enter(const std::filesystem::path& folder, std::string relative);

    SkipReport report_skip_;
    std::string top_name_;
    std::vector<Level> levels_;
};

struct FolderSummary {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
};

// The count and total size of what a FolderWalk of `folder` offers.
FolderSummary summarize_folder(const std::filesystem::path& folder);

}  // namespace velorin
