// SPDX-License-Identifier: Apache-2.0
#include "client_gui/logic/folder_rows.hpp"

#include <algorithm>

#include "client_gui/logic/transfer_status.hpp"

namespace velorin {

// Turns a folder's record and the tallies of its files into the texts of one table row: the name
// with its count, a capped tooltip of files under way, the status, and the place where a received
// folder landed. The functions keep no state and change none of their arguments, so they can be
// called again after each file event.
std::string folder_row_name(const FolderFigures& figures) {
    return figures.name + " (" + std::to_string(figures.files_done) + "/" +
           std::to_string(figures.files) + " files)";
}

std::string folder_tooltip(const FolderFigures& figures, std::size_t limit) {
    if (figures.in_progress.empty())
        return {};
    std::string text = "In progress:";
    const std::size_t shown = std::min(limit, figures.in_progress.size());
    for (std::size_t i = 0; i < shown; ++i)
        text += "\n" + figures.in_progress[i];
    if (figures.in_progress.size() > shown)
        text += "\nand " + std::to_string(figures.in_progress.size() - shown) + " more";
    return text;
}

std::string folder_status(const FolderRecord& record, const FolderFigures& figures,
                          const std::string& file_status) {
    if (record.status == "Canceled" || record.status == "Canceling")
        return record.status;
    // Failed files count as ended: with 3 files, 2 done and 1 failed, 2 + 1 >= 3 gives "Failed".
    // Without the files > 0 test an empty folder would pass as 0 >= 0 and read as sent or
    // received.
    if (figures.files > 0 && figures.files_done + figures.files_failed >= figures.files) {
        if (figures.files_failed > 0)
            return "Failed";
        return record.direction == "Send" ? "Sent" : "Received";
    }
    // One file ending (or being verified) is not the folder ending.
    if (is_finished_status(file_status) || file_status.empty() || file_status == "Verifying")
        return record.direction == "Send" ? "Uploading" : "Downloading";
    return file_status;
}

std::string received_top_folder(const std::string& file_path, const std::string& relative_path) {
    // The file's path ends with as many parts as the relative path has, the top folder's name
    // possibly numbered.
    std::string top = file_path;
    // For "Album/a/b.jpg" this is 2, so two parts are cut from "/dl/Album (2)/a/b.jpg" and
    // "/dl/Album (2)" is left.
    const auto parts = std::count(relative_path.begin(), relative_path.end(), '/');
    for (std::ptrdiff_t i = 0; i < parts; ++i) {
        const std::size_t slash = top.find_last_of("/\\");
        if (slash == std::string::npos)
            return file_path;
        top.resize(slash);
    }
    return top;
}

}  // namespace velorin
