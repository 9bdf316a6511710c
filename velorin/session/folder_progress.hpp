// SPDX-License-Identifier: Apache-2.0
#pragma once

// One folder's progress from the events of its files: what the transfers table's folder row and
// the command line's folder bar show. Only the files under way are remembered, so a folder of
// any size costs the same.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velorin {

// The most a folder's figures may claim: 2^53 bytes (8 PiB; exact as a JSON number anywhere)
// and a billion files. Claims beyond them are cut to them, and figures never fall below what
// actually arrived.
inline constexpr std::int64_t MAX_FOLDER_BYTES = std::int64_t{1} << 53;
inline constexpr std::int64_t MAX_FOLDER_FILES = 1'000'000'000;

struct FolderFigures {
    std::string name;
    std::int64_t files = 0;       // in the whole folder
    std::int64_t files_done = 0;  // sent or received
    std::int64_t files_failed = 0;
    std::int64_t size = 0;
    std::int64_t bytes_done = 0;
    std::int64_t percent = 0;
    std::int64_t rate_bps = 0;
    std::int64_t eta_seconds = 0;
    std::vector<std::string> in_progress;  // relative paths, in the order they started
};

// The folder a file event belongs to (its `folder_id`), or nothing for a plain file's event or
// a folder's own one (which has no `relative_path`).
std::optional<std::string> folder_of_file_event(const nlohmann::json& payload);

// How a file event of a folder ended its file, if it did.
enum class FileEnd { none, done, failed };
FileEnd file_event_end(const std::string& type, const nlohmann::json& payload);

class FolderProgress {
  public:
    // Takes one event of a file of this folder; `now` is a monotonic time in seconds.
    void update(const std::string& type, const nlohmann::json& payload, double now);
    FolderFigures figures(double now) const;
    // The failed files are to be fetched again.
    void forget_failures() { files_failed_ = 0; }

  private:
    struct File {
        std::string relative_path;
        std::int64_t bytes_done = 0;
        std::uint64_t order = 0;
    };
    std::string name_;
    std::int64_t files_ = 0;
    std::int64_t size_ = 0;
    std::int64_t files_done_ = 0;
    std::int64_t files_failed_ = 0;
    std::int64_t finished_bytes_ = 0;  // of the files no longer under way
    std::optional<double> started_at_;
    std::uint64_t next_order_ = 0;
    std::map<std::string, File> active_;  // by file ID
};

}  // namespace velorin
