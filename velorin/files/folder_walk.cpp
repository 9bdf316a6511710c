// SPDX-License-Identifier: Apache-2.0
#include "velorin/files/folder_walk.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "velorin/files/relative_path.hpp"
#include "velorin/files/safe_filename.hpp"

namespace velorin {

namespace fs = std::filesystem;

namespace {

// "C:/data/" and "/home/u/Album/." name the folder they end in.
fs::path _without_trailing_parts(const fs::path& folder) {
    fs::path path = fs::absolute(folder).lexically_normal();
    // Normalizing turns "/home/u/Album/." into "/home/u/Album/", whose filename is empty; the
    // parent path then gives "/home/u/Album". A bare root has an empty filename too but stays as
    // it is, for the constructor to refuse.
    if (path.filename().empty() && path.has_parent_path() && path != path.root_path())
        path = path.parent_path();
    return path;
}

}  // namespace

FolderWalk::FolderWalk(const fs::path& folder, SkipReport report_skip)
    : report_skip_(std::move(report_skip)) {
    const fs::path path = _without_trailing_parts(folder);
    std::error_code error;
    // is_directory follows links, so a link to a folder passes here, while next() skips links
    // found below it.
    if (!fs::is_directory(path, error))
        throw std::runtime_error("Not a folder: " + path_text(folder));
    top_name_ = path_text(path.filename());
    if (top_name_.empty())
        throw std::runtime_error("Cannot send a whole drive: " + path_text(folder));
    _enter(path, top_name_ + "/");
}

void FolderWalk::_enter(const fs::path& folder, std::string relative) {
    Level level{folder, std::move(relative), {}, 0};
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        level.names.push_back(it->path().filename());
    }
    // An error ends the listing but not the walk: names read before it are kept, and a folder that
    // could not be opened becomes an empty level that next() pops.
    if (error && report_skip_) {
        report_skip_("Skipped " + level.relative + ": " + error.message() + ".");
    }
    // Directory iteration has no defined order, so sorting is what makes two walks of an unchanged
    // tree agree.
    std::sort(level.names.begin(), level.names.end(),
              [](const fs::path& a, const fs::path& b) { return path_text(a) < path_text(b); });
    levels_.push_back(std::move(level));
}

std::optional<FolderFile> FolderWalk::next() {
    while (!levels_.empty()) {
        Level& level = levels_.back();
        if (level.next == level.names.size()) {
            levels_.pop_back();
            continue;
        }
        const fs::path path = level.folder / level.names[level.next];
        const std::string relative = level.relative + path_text(level.names[level.next]);
        // Advance before anything below can call _enter: its push_back may reallocate levels_ and
        // leave `level` dangling. The path and relative name are copies for the same reason.
        ++level.next;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(path, error);
        const auto skip = [&](const std::string& why) {
            if (report_skip_)
                report_skip_("Skipped " + relative + ": " + why + ".");
        };
        // For the depth test below: with only the top folder open, levels_.size() is 1, and a file
        // in a subfolder, "Album/2024/a.jpg", has 3 parts, hence the + 2.
        if (error) {
            skip(error.message());
        } else if (status.type() == fs::file_type::directory) {
            // Its files would have more parts than a receiver takes.
            if (levels_.size() + 2 > MAX_TREE_DEPTH)
                skip("deeper than " + std::to_string(MAX_TREE_DEPTH) + " levels");
            else
                _enter(path, relative + "/");
        } else if (status.type() == fs::file_type::symlink) {
            skip("links are not followed");
        } else if (status.type() != fs::file_type::regular) {
            skip("not a regular file");
        } else {
            // The file can vanish or change after the status check, so a failure here skips just
            // this entry.
            const auto size = fs::file_size(path, error);
            if (error) {
                skip(error.message());
                continue;
            }
            return FolderFile{path, relative, static_cast<std::int64_t>(size)};
        }
    }
    return std::nullopt;
}

FolderSummary summarize_folder(const fs::path& folder) {
    FolderSummary summary;
    // No report callback is passed, so entries left out are silently uncounted; a constructor
    // exception reaches the caller.
    FolderWalk walk(folder);
    while (const std::optional<FolderFile> file = walk.next()) {
        ++summary.files;
        summary.bytes += file->size;
    }
    return summary;
}

}  // namespace velorin
