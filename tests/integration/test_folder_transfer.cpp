// SPDX-License-Identifier: Apache-2.0
// Folders sent between two real sessions through the in-process relay: the tree a capable
// receiver rebuilds, the flat files an older receiver gets, and stopping a folder part way.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/transfer_pair.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::MiB;
using testing::RecordedEvent;
using testing::TransferPair;
namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, which
// then fails the comparison with the expected text.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders first. The stream is a temporary, so the file is flushed and
// closed before the function returns and can be sent right away.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

bool is_folder_outcome(const RecordedEvent& event) {
    // Events of single files carry a `relative_path` next to the `folder_id`, so its absence marks
    // an event about the folder as a whole.
    const bool folder_event =
        !event.payload.contains("relative_path") && event.payload.contains("folder_id");
    const std::string state = event.payload.value("state", std::string());
    // A "folder" event counts unless its state is "started", so the "empty" state is an outcome
    // too.
    return folder_event && (event.type == "error" || event.type == "cancelled" ||
                            (event.type == "folder" && state != "started"));
}

// The outcome of the n-th folder send (not of one of its files).
RecordedEvent folder_outcome(const TransferPair& pair, std::size_t n = 0) {
    // `n` counts from zero over all folder sends of this pair, so the second send is 1 and needs
    // two matching events. It throws on a timeout because GoogleTest's fatal assertions cannot be
    // used in a function that returns a value.
    if (!pair.sender_events.wait_for_count("", n + 1, is_folder_outcome, 20s))
        throw std::runtime_error("the folder send did not end");
    return pair.sender_events.matching("", is_folder_outcome).at(n);
}

// The regular files below `folder`, relative to it.
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> files;
    for (const std::string& entry : testing::tree_entries(folder)) {
        // symlink_status looks at the entry itself, so a link is not taken for the file it points
        // to. Entries are read as UTF-8, which the accented names need.
        if (fs::is_regular_file(fs::symlink_status(folder / fs::u8path(entry))))
            files.push_back(entry);
    }
    return files;
}

// Downloads the offers from `first` on as they arrive until `count` have been received.
void receive_offers(TransferPair& pair, std::size_t first, std::size_t count) {
    // Taken before any download starts, so that a later call waits only for its own files:
    // receive_offers(pair, 3, 3) after three received files waits for a total of six.
    const std::size_t received = pair.receiver_events.count("received");
    for (std::size_t i = first; i < first + count; ++i) {
        // Offer `i` exists once `i + 1` have been seen. A failed ASSERT leaves only this helper,
        // not the test that called it.
        ASSERT_TRUE(pair.receiver_events.wait_for_count("file_offer", i + 1, {}, 20s));
        pair.receiver->download_offer(
            pair.receiver_events.matching("file_offer").at(i).payload.at("offer"), pair.inbox());
    }
    ASSERT_TRUE(pair.receiver_events.wait_for_count("received", received + count, {}, 20s));
}

// The fixture only builds folders. Each test creates its own TransferPair, since one of them needs
// a receiver that announces no capabilities. make_album() just writes files, while stuck_album()
// also starts the send and returns once the first offer has arrived.
class FolderTransfer : public ::testing::Test {
  protected:
    // Album/ with nested folders, non-ASCII names, blanks, an empty folder, a link to a file
    // outside it and a file of several chunks.
    fs::path make_album(TransferPair& pair) {
        const fs::path album = pair.outbox() / "Album";
        write_text(album / "2024" / "img 01.jpg", "jpeg bytes");
        write_text(album / "Été 2023" / "ü ñ.txt", "unicode");
        fs::create_directories(album / "empty");
        // The 5 bytes beyond 2 MiB leave a short tail, which the hash comparison of the received
        // copies covers as well.
        testing::write_pattern_file(album / "2024" / "big.bin", 2 * MiB + 5);
        // Lies outside the album and is reachable only through link.txt. Following the link would
        // add a fourth file and break the expected count of three.
        write_text(pair.files.path() / "secret.txt", "not to be sent");
        fs::create_symlink(pair.files.path() / "secret.txt", album / "link.txt");
        return album;
    }

    // Album/a.bin has more chunks than the relay window holds, so its send waits for a receiver
    // that has not begun; Album/b.txt comes after it.
    fs::path stuck_album(TransferPair& pair) {
        const fs::path album = pair.outbox() / "Album";
        fs::create_directories(album);
        // The cast comes before the multiplication, so the size is computed in 64 bits.
        testing::write_pattern_file(
            album / "a.bin", static_cast<std::int64_t>(STREAMING_RELAY_WINDOW_CHUNKS + 2) * MiB);
        write_text(album / "b.txt", "second");
        pair.sender->send_folder(album);
        EXPECT_TRUE(pair.receiver_events.wait_for_count("file_offer", 1, {}, 20s));
        return album;
    }
};

TEST_F(FolderTransfer, ArrivesAsTheSameTreeAndASecondSendingGetsAFreeTopFolder) {
    TransferPair pair;
    const fs::path album = make_album(pair);
    pair.sender->send_folder(album);
    receive_offers(pair, 0, 3);
    const RecordedEvent outcome = folder_outcome(pair);
    EXPECT_EQ(outcome.type, "folder");
    EXPECT_EQ(outcome.text(), "Sent folder Album: 3 file(s).");
    EXPECT_EQ(pair.sender_events.count(
                  "log", testing::has_text("Skipped Album/link.txt: links are not followed.")),
              1u);

    // big.bin is expected as the first offer, ahead of "img 01.jpg" in the same folder.
    const nlohmann::json offer = pair.receiver_events.matching("file_offer").at(0).payload["offer"];
    EXPECT_EQ(offer.at("relative_path"), "Album/2024/big.bin");
    EXPECT_EQ(offer.at("folder_id"), outcome.payload.at("folder_id"));
    EXPECT_EQ(offer.at("folder_files"), 3);

    // The inbox now holds Album, so the whole second tree must move to "Album (1)" instead of
    // single files being renamed inside the first.
    pair.sender->send_folder(album);
    receive_offers(pair, 3, 3);
    // In sorted order "Album (1)" precedes "Album/", because a space sorts before a slash. The
    // empty folder cannot show up, as files_below() lists regular files only.
    const std::vector<std::string> tree = {
        "Album (1)/2024/big.bin", "Album (1)/2024/img 01.jpg", "Album (1)/Été 2023/ü ñ.txt",
        "Album/2024/big.bin",     "Album/2024/img 01.jpg",     "Album/Été 2023/ü ñ.txt"};
    EXPECT_EQ(files_below(pair.inbox()), tree);
    for (const std::string top : {"Album", "Album (1)"}) {
        EXPECT_EQ(testing::file_sha256(pair.inbox() / top / "2024" / "big.bin"),
                  testing::file_sha256(album / "2024" / "big.bin"));
        EXPECT_EQ(read_file(pair.inbox() / top / "Été 2023" / "ü ñ.txt"), "unicode");
    }
    // The default in value() lets the predicate pass over events without a `relative_path` instead
    // of throwing. The path picks the copy from the first sending, not the one under "Album (1)".
    const RecordedEvent received = *pair.receiver_events.wait_for("received", [](const auto& e) {
        return e.payload.value("relative_path", std::string()) == "Album/2024/big.bin";
    });
    EXPECT_EQ(received.payload.at("folder"), "Album");
    EXPECT_TRUE(received.payload.at("path").get<std::string>().ends_with("Album/2024/big.bin"));
}

TEST_F(FolderTransfer, AReceiverWithoutTheCapabilityGetsFlatFilesUnderTheirNames) {
    TransferPair pair(/*receiver_announces_capabilities=*/false);
    const fs::path album = make_album(pair);
    // A second "img 01.jpg" in another folder collides once the folders are dropped, and raises
    // the count from three files to four.
    write_text(album / "b" / "img 01.jpg", "second of the name");
    pair.sender->send_folder(album);
    receive_offers(pair, 0, 4);
    for (const RecordedEvent& offer : pair.receiver_events.matching("file_offer")) {
        EXPECT_FALSE(offer.payload.at("offer").contains("relative_path"));
        EXPECT_FALSE(offer.payload.at("offer").contains("folder_id"));
    }
    // The collision ends in a numbered name, with no file lost. The list does not show which of
    // the two sources received the number.
    EXPECT_EQ(files_below(pair.inbox()),
              (std::vector<std::string>{"big.bin", "img 01 (1).jpg", "img 01.jpg", "ü ñ.txt"}));
    EXPECT_EQ(folder_outcome(pair).text(), "Sent folder Album: 4 file(s).");
}

TEST_F(FolderTransfer, AFolderWithoutFilesSendsNothingAndSaysSo) {
    TransferPair pair;
    // Nested folders without a single file, so the number of files decides the outcome and not
    // whether the top folder has entries.
    fs::create_directories(pair.outbox() / "Hollow" / "inner" / "deeper");
    pair.sender->send_folder(pair.outbox() / "Hollow");
    const RecordedEvent outcome = folder_outcome(pair);
    EXPECT_EQ(outcome.payload.at("state"), "empty");
    EXPECT_EQ(outcome.text(), "Folder Hollow has no files: nothing was sent.");
    EXPECT_EQ(pair.receiver_events.count("file_offer"), 0u);

    pair.sender->send_folder(pair.outbox() / "missing");
    // Index 1, because the "empty" outcome of Hollow is still in the recorder as number 0.
    EXPECT_EQ(folder_outcome(pair, 1).text(),
              "Folder send failed: Not a folder: " + (pair.outbox() / "missing").string());
}

TEST_F(FolderTransfer, CancelStopsTheFileUnderWayAndTheRestAndASecondSendingCompletesIt) {
    TransferPair pair;
    const fs::path album = stuck_album(pair);
    const auto started = pair.sender_events.wait_for("folder");
    ASSERT_TRUE(started);
    // Canceling only after this log line ensures that a.bin is really blocked on the full relay
    // window, with b.txt still to come.
    ASSERT_TRUE(pair.sender_events.wait_for(
        "log",
        testing::has_text(
            "Waiting for receiver cleanup before uploading more chunks to the relay."),
        10s))
        << "the send did not reach the relay window";
    // Takes the folder's ID from the "started" event, not the ID of the file being sent, so the
    // one call must end both.
    pair.sender->cancel_transfer(started->payload.at("folder_id").get<std::string>());

    const RecordedEvent outcome = folder_outcome(pair);
    EXPECT_EQ(outcome.type, "cancelled");
    EXPECT_EQ(outcome.text(), "Canceled sending folder Album after 0 file(s).");
    EXPECT_EQ(pair.sender_events.count("cancelled"), 2u);  // a.bin and the folder
    // Still one offer: b.txt was never announced after the cancel.
    EXPECT_EQ(pair.receiver_events.count("file_offer"), 1u);
    // The receiver knows the folder only by its files: it is told of the one under way.
    const std::string offered = pair.receiver_events.matching("file_offer")
                                    .at(0)
                                    .payload["offer"]["file_id"]
                                    .get<std::string>();
    const auto told =
        pair.receiver_events.wait_for("log", testing::has_text("The peer canceled this transfer."));
    ASSERT_TRUE(told);
    EXPECT_EQ(told->payload.value("id", ""), offered);

    pair.sender->send_folder(album);
    // Offer 0 belongs to the canceled send, so the new ones start at 1.
    receive_offers(pair, 1, 2);
    EXPECT_EQ(folder_outcome(pair, 1).text(), "Sent folder Album: 2 file(s).");
    // The tree lands in plain "Album", not "Album (1)": the first offer was never downloaded, so
    // nothing occupies that name.
    EXPECT_EQ(files_below(pair.inbox()), (std::vector<std::string>{"Album/a.bin", "Album/b.txt"}));
    EXPECT_EQ(testing::file_sha256(pair.inbox() / "Album" / "a.bin"),
              testing::file_sha256(album / "a.bin"));
}

TEST_F(FolderTransfer, DecliningOneFileStopsTheFolder) {
    TransferPair pair;
    stuck_album(pair);
    // The offer is certain to be there, since stuck_album() waits for it. The file is larger than
    // the relay window, so its send cannot have finished before the refusal.
    pair.receiver->decline_file(pair.receiver_events.matching("file_offer").at(0).payload["offer"]);
    EXPECT_EQ(folder_outcome(pair).type, "cancelled");
    // The single offer shows that the refusal of a.bin also kept b.txt from being offered.
    EXPECT_EQ(pair.receiver_events.count("file_offer"), 1u);
}

}  // namespace
}  // namespace velorin
