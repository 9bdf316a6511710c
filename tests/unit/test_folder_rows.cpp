// SPDX-License-Identifier: Apache-2.0
// What a folder's row shows: its name, its tooltip, its status and where it landed.

#include <gtest/gtest.h>

#include "client_gui/logic/folder_rows.hpp"

namespace velorin {
namespace {

// Pins the text and status that a folder's row derives from its file counts. Each of the first two
// tests fills FolderFigures by hand, passes it to a helper and compares the string that comes
// back; the status also depends on the FolderRecord's direction and earlier status. The tests
// share no state.
TEST(FolderRows, NameAndTooltipListAtMostTheLimit) {
    FolderFigures figures;
    figures.name = "Album";
    figures.files = 5;
    figures.files_done = 2;
    EXPECT_EQ(folder_row_name(figures), "Album (2/5 files)");
    EXPECT_EQ(folder_tooltip(figures), "");
    figures.in_progress = {"Album/a", "Album/b", "Album/c"};
    // A limit of 2 on three names leaves 3 - 2 = 1 for the closing line; at 3 nothing is left
    // over, so that line is absent.
    EXPECT_EQ(folder_tooltip(figures, 2), "In progress:\nAlbum/a\nAlbum/b\nand 1 more");
    EXPECT_EQ(folder_tooltip(figures, 3), "In progress:\nAlbum/a\nAlbum/b\nAlbum/c");
}

TEST(FolderRows, StatusFollowsTheFilesUntilAllEnded) {
    struct Case {
        const char* direction;
        const char* before;
        std::int64_t done, failed;
        const char* file_status;
        const char* expected;
    };
    // With three files, the folder ends once done + failed reaches 3: 2 + 1 gives Failed, while 1
    // + 0 stays active although that file says Received. A sender's finished file turns Streaming
    // into Uploading.
    for (const Case& c : {
             Case{"Receive", "Queued", 0, 0, "Downloading", "Downloading"},
             Case{"Receive", "Downloading", 1, 0, "Received", "Downloading"},
             Case{"Receive", "Downloading", 1, 0, "Verifying", "Downloading"},
             Case{"Receive", "Downloading", 3, 0, "Received", "Received"},
             Case{"Receive", "Downloading", 2, 1, "Failed", "Failed"},
             Case{"Receive", "Canceling", 1, 1, "Canceled", "Canceling"},
             Case{"Send", "Preparing", 0, 0, "Streaming", "Streaming"},
             Case{"Send", "Streaming", 1, 0, "Sent", "Uploading"},
             Case{"Send", "Streaming", 3, 0, "Sent", "Sent"},
         }) {
        FolderRecord record;
        record.direction = c.direction;
        record.status = c.before;
        FolderFigures figures;
        figures.files = 3;
        figures.files_done = c.done;
        figures.files_failed = c.failed;
        EXPECT_EQ(folder_status(record, figures, c.file_status), c.expected)
            << c.direction << " " << c.before << " " << c.file_status;
    }
}

TEST(FolderRows, TheTopFolderIsTheFilesPathLessItsRelativeParts) {
    // Dropping the two parts below the top ("2024/a.jpg") finds the folder's real name on disk,
    // even where it differs from the sender's.
    EXPECT_EQ(received_top_folder("/in/Album (1)/2024/a.jpg", "Album/2024/a.jpg"), "/in/Album (1)");
    EXPECT_EQ(received_top_folder("C:\\in\\Album\\a.jpg", "Album/a.jpg"), "C:\\in\\Album");
}

}  // namespace
}  // namespace velorin
