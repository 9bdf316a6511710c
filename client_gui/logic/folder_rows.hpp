// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the transfers table shows for a folder: one row for all of its files. Plain functions and
// records, no widgets, so the window only copies the results into its row.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velorin/session/folder_progress.hpp"

namespace velorin {

struct FolderRecord {
    std::string direction;  // "Send" or "Receive"
    std::string status;     // a transfers-table status
    FolderProgress progress;
    std::set<std::string> active_files;    // file IDs under way, for Cancel
    std::vector<std::string> retry_files;  // receiving: file IDs that failed or were canceled
    std::optional<bool> accepted;          // receiving: the answer for the folder's offers
    std::string path;                      // receiving: the top folder's final path
    bool announced = false;                // its completion line was written
};

// "Album (2/3 files)".
std::string folder_row_name(const FolderFigures& figures);

// "In progress:" and the files under way, one a line, at most `limit` of them and a
// "and N more" line; empty when none is under way.
std::string folder_tooltip(const FolderFigures& figures, std::size_t limit = 10);

// The row's status after one event of one of its files (`file_status` is what that file's own
// row would show). Finished once every file ended: "Sent" or "Received" when all arrived,
// otherwise "Failed"; a canceled folder stays canceled.
std::string folder_status(const FolderRecord& record, const FolderFigures& figures,
                          const std::string& file_status);

// The final path of a received folder's top folder from one of its received files.
std::string received_top_folder(const std::string& file_path, const std::string& relative_path);

}  // namespace velorin
