// SPDX-License-Identifier: Apache-2.0
// Folders in the window: a dropped folder is one row on each side, arrives as a tree, and is
// retried or canceled as a whole.

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTreeWidget>

#include "gui/paired_windows.hpp"

namespace velorin::testing {
namespace {

class AppFolders : public ::testing::Test {
  protected:
    // A fatal failure while pairing ends the set-up, and the test body is then not run on unpaired
    // windows.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(windows.pair_with_invite()); }

    // Album/ with a nested folder and files of a few chunks.
    std::filesystem::path album(int files, std::size_t size) {
        const auto top = outbox.path() / "Album";
        std::filesystem::create_directories(top / "Été 2024");
        for (int i = 0; i < files; ++i) {
            // Even numbers go to the top folder and odd ones to the nested one: four files give
            // photo 0 and 2 above, photo 1 and 3 below.
            const auto folder = i % 2 == 0 ? top : top / "Été 2024";
            write_file(folder / ("photo " + std::to_string(i) + ".jpg"), patterned_bytes(size));
        }
        return top;
    }

    // The one row of the window's table, which must be a folder's.
    const TransferRecord* only_record(WindowUnderTest& window) {
        const auto& records = transfers_panel(*window.app).records();
        return records.size() == 1 ? &records.begin()->second : nullptr;
    }
    bool only_status_is(WindowUnderTest& window, const std::string& status) {
        const auto* record = only_record(window);
        return record != nullptr && record->status == status;
    }
    void select_only_row(WindowUnderTest& window) {
        ASSERT_EQ(widget<QTreeWidget>(*window.app, "transferTree")->topLevelItemCount(), 1);
        widget<QTreeWidget>(*window.app, "transferTree")
            ->setCurrentItem(widget<QTreeWidget>(*window.app, "transferTree")->topLevelItem(0));
    }

    // Declared before the windows, so the files being sent outlive both of them.
    velorin::testing::TempDir outbox;
    PairedWindows windows;
    // These refer into `windows`, which must therefore be declared above them.
    WindowUnderTest& alice = windows.alice;
    WindowUnderTest& bob = windows.bob;
};

TEST_F(AppFolders, ADroppedFolderIsOneRowOnEachSideAndArrivesAsATree) {
    StatusRecorder received(widget<QTreeWidget>(*bob.app, "transferTree"));
    // Each file's second chunk is slowed, which keeps the file under way long enough to see the
    // row's tooltip however many chunks are fetched at once.
    windows.relay->add_fault({"GET", "/chunks/1", 0, std::chrono::milliseconds(600), -1});
    const auto top = album(4, 1048576 + 10);
    ASSERT_TRUE(drop_files(widget<QTextEdit>(*alice.app, "chatLog"), {top}));
    EXPECT_TRUE(alice.chat_contains("Sending folder Album\n\n"));
    ASSERT_TRUE(run_until([&] {
        const auto* record = only_record(bob);
        return record != nullptr && record->percent.value_or(0) >= 25 &&
               !widget<QTreeWidget>(*bob.app, "transferTree")
                    ->topLevelItem(0)
                    ->toolTip(0)
                    .isEmpty();
    })) << bob.chat_text();
    EXPECT_TRUE(widget<QTreeWidget>(*bob.app, "transferTree")
                    ->topLevelItem(0)
                    ->toolTip(0)
                    .startsWith(QStringLiteral("In progress:\nAlbum/")));
    save_screenshot_if_asked(bob.app.get(), QStringLiteral("folder"));
    windows.relay->clear_faults();

    ASSERT_TRUE(run_until([&] { return only_status_is(bob, "Received"); })) << bob.chat_text();
    ASSERT_TRUE(run_until([&] { return only_status_is(alice, "Sent"); })) << alice.chat_text();
    EXPECT_EQ(only_record(bob)->filename, "Album (4/4 files)");
    EXPECT_EQ(only_record(bob)->size, 4 * (1048576 + 10));
    EXPECT_EQ(only_record(alice)->filename, "Album (4/4 files)");
    const auto stored = windows.downloads(bob) / "Album";
    EXPECT_EQ(only_record(bob)->path, stored.string());
    for (const char* name :
         {"photo 0.jpg", "photo 2.jpg", "Été 2024/photo 1.jpg", "Été 2024/photo 3.jpg"}) {
        EXPECT_EQ(read_file(stored / std::filesystem::u8path(name)), patterned_bytes(1048576 + 10))
            << name;
    }
    EXPECT_TRUE(bob.chat_contains("Offered folder Album (4 files, 4.0 MB)\n\n"));
    EXPECT_TRUE(bob.chat_contains("Received folder Album: 4 files -> " + stored.string()));
    EXPECT_TRUE(alice.chat_contains("Sent folder Album: 4 file(s).\n\n"));
    const std::vector<std::string> statuses = received.of("Album (4/4 files)");
    EXPECT_EQ(statuses.back(), "Received");
    EXPECT_EQ(widget<QTreeWidget>(*bob.app, "transferTree")->topLevelItem(0)->toolTip(0),
              QString());
}

// Alice plays a sender that hears of no failure (older than "file_cancel_v1"), so the file that
// failed still waits on the relay: a Retry of the folder fetches it, and the rest follow. (A
// sender of this version is told of the failure and stops.)
class AppFoldersFromAnOlderSender : public AppFolders {
  protected:
    void SetUp() override {
        SessionTimings older = fast_session_timings();
        older.announce_capabilities = false;
        windows.alice.app->set_session_timings(older);
        ASSERT_NO_FATAL_FAILURE(windows.pair_with_invite());
    }
};

TEST_F(AppFoldersFromAnOlderSender, AFailedFileOfAFolderIsRetried) {
    windows.relay->add_fault({"GET", "/chunks/", 500, std::chrono::milliseconds(0), 1});
    ASSERT_TRUE(drop_files(widget<QTextEdit>(*alice.app, "chatLog"), {album(3, 2048)}));
    ASSERT_TRUE(run_until([&] { return bob.chat_contains("Error: File download failed: "); }))
        << bob.chat_text();
    // The other files go on while the first waits for its acknowledgements.
    ASSERT_TRUE(run_until([&] { return only_record(bob)->filename == "Album (2/3 files)"; }))
        << only_record(bob)->filename;

    select_only_row(bob);
    widget<QPushButton>(*bob.app, "retryTransferButton")->click();
    ASSERT_TRUE(run_until([&] { return only_status_is(bob, "Received"); })) << bob.chat_text();
    EXPECT_EQ(only_record(bob)->filename, "Album (3/3 files)");
    EXPECT_EQ(read_file(windows.downloads(bob) / "Album" / "Été 2024" / "photo 1.jpg"),
              patterned_bytes(2048));
}

TEST_F(AppFolders, CancelOnAReceivingFolderStopsItsDownloadsAndDeclinesTheRest) {
    windows.relay->add_fault({"GET", "/chunks/", 0, std::chrono::milliseconds(400), -1});
    ASSERT_TRUE(drop_files(widget<QTextEdit>(*alice.app, "chatLog"), {album(4, 2 * 1048576)}));
    ASSERT_TRUE(run_until([&] { return only_status_is(bob, "Downloading"); })) << bob.chat_text();
    select_only_row(bob);
    widget<QPushButton>(*bob.app, "cancelTransferButton")->click();
    ASSERT_TRUE(run_until([&] { return only_status_is(bob, "Canceled"); })) << bob.chat_text();
    windows.relay->clear_faults();
    // What was under way is gone, and nothing later was taken.
    ASSERT_TRUE(run_until([&] {
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(windows.downloads(bob))) {
            if (entry.path().extension() == ".part")
                return false;
        }
        return true;
    }));
    EXPECT_EQ(transfers_panel(*bob.app).records().size(), 1u);
    EXPECT_TRUE(only_record(bob)->filename.starts_with("Album (0/4"));
}

}  // namespace
}  // namespace velorin::testing
