// SPDX-License-Identifier: Apache-2.0
// A cancel on one side of a transfer, and a failure with its reason, reach the other side when
// both announced that they hear of cancels; an older peer is never told and never tells.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/transfer_pair.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::MiB;
using testing::RecordedEvent;
using testing::TransferPair;
namespace fs = std::filesystem;

// The streaming sender fills its relay window while the receiver fetches slowly, so either side
// can cancel while both still run.
class CancelBetweenPeers : public ::testing::TestWithParam<bool> {
  protected:
    TransferPair pair_;
    fs::path source_ = pair_.outbox() / "big.bin";
    nlohmann::json offer_;
    std::string id_;

    void start_transfer() {
        testing::write_pattern_file(source_, 40 * MiB);
        offer_ = pair_.send_and_wait_for_offer(source_);
        id_ = offer_.at("file_id").get<std::string>();
        pair_.relay->add_fault({"GET", "/chunks/", 0, 150ms, -1});
        pair_.receiver->download_offer(offer_, pair_.inbox());
        ASSERT_TRUE(pair_.receiver_events.wait_for_text("transfer", "Downloaded big.bin: 5%", 10s));
    }
};

TEST_P(CancelBetweenPeers, BothSidesEndAndTheChunksAndPartialFileGo) {
    const bool receiver_cancels = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_transfer());
    (receiver_cancels ? pair_.receiver : pair_.sender)->cancel_transfer(id_);

    const RecordedEvent sent = pair_.wait_for_send_outcome(id_);
    const RecordedEvent received = pair_.wait_for_download_outcome(id_);
    ASSERT_EQ(sent.type, "cancelled") << sent.text();
    ASSERT_EQ(received.type, "cancelled") << received.text();
    EXPECT_EQ(sent.payload.at("by_peer"), receiver_cancels);
    EXPECT_EQ(received.payload.at("by_peer"), !receiver_cancels);
    EXPECT_EQ(sent.text(), receiver_cancels ? "Canceled sending big.bin: the receiver canceled it."
                                            : "Canceled sending big.bin.");
    EXPECT_EQ(received.text(), receiver_cancels
                                   ? "Canceled receiving big.bin."
                                   : "Canceled receiving big.bin: the sender canceled it.");
    // The sender removes what it uploaded, so a Retry would have nothing to fetch.
    EXPECT_EQ(received.payload.at("retryable"), false);
    EXPECT_EQ(testing::folder_entries(pair_.inbox()), std::vector<std::string>{});
    EXPECT_TRUE(eventually([&] { return pair_.relay->stored_chunk_count() == 0; }, 10s))
        << pair_.relay->stored_chunk_count() << " chunks left";
    EXPECT_EQ(pair_.sender_events.count("transfer", testing::has_text("Sent big.bin.")), 0u);
}

INSTANTIATE_TEST_SUITE_P(WhoCancels, CancelBetweenPeers, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Receiver" : "Sender"; });

TEST(CancelNotice, ACancelForATransferThatNoLongerRunsIsOnlyNoted) {
    TransferPair pair;
    const fs::path source = pair.outbox() / "small.bin";
    testing::write_pattern_file(source, MiB + 1);
    const nlohmann::json offer = pair.send_and_wait_for_offer(source);
    const std::string id = offer.at("file_id").get<std::string>();
    pair.receiver->download_offer(offer, pair.inbox());
    ASSERT_EQ(pair.wait_for_download_outcome(id).type, "received");
    ASSERT_EQ(pair.wait_for_send_outcome(id).text(), "Sent small.bin.");

    // Fetched again, the chunks are gone: the download waits for them until it is cancelled.
    pair.receiver->download_offer(offer, pair.inbox());
    ASSERT_TRUE(pair.receiver_events.wait_for_text("log", "Waiting for chunk 1/2 to arrive.", 5s));
    pair.receiver->cancel_transfer(id);
    ASSERT_TRUE(pair.receiver_events.wait_for("cancelled", testing::for_transfer(id), 5s));
    const auto noted = pair.sender_events.wait_for_text("log", "The peer canceled this transfer.");
    ASSERT_TRUE(noted);
    EXPECT_EQ(noted->payload.at("id"), id);
    EXPECT_EQ(pair.sender_events.count("cancelled"), 0u);
}

// A transfer that fails on one side ends the other side at once with the reason, instead of
// leaving it to wait for chunks or acknowledgements that will not come.
TEST(FailureNotice, AReceiverThatFailsEndsTheSenderWithItsReason) {
    TransferPair pair;
    const fs::path source = pair.outbox() / "wide.bin";
    testing::write_pattern_file(source, 40 * MiB);
    pair.relay->add_fault({"GET", "/chunks/", 0, 100ms});
    const nlohmann::json offer = pair.send_and_wait_for_offer(source);
    const std::string id = offer.at("file_id").get<std::string>();
    pair.receiver->download_offer(offer, pair.inbox());
    ASSERT_TRUE(pair.receiver_events.wait_for_text("transfer", "Downloaded wide.bin: 10%", 10s));
    pair.relay->clear_faults();
    pair.relay->add_fault({"GET", "/chunks/", 500, 0ms, -1});

    const RecordedEvent failed = pair.wait_for_download_outcome(id);
    ASSERT_EQ(failed.type, "error");
    const std::string reason = failed.text().substr(std::string("File download failed: ").size());
    EXPECT_EQ(reason.rfind("Could not download chunk ", 0), 0u) << reason;
    // The sender removes its chunks now, so there is nothing left to resume.
    EXPECT_EQ(failed.payload.at("resumable"), false);
    const RecordedEvent ended = pair.wait_for_send_outcome(id, 5s);
    ASSERT_EQ(ended.type, "error") << ended.text();
    EXPECT_EQ(ended.text(), "File send failed: The receiver reported: " + reason);
    EXPECT_EQ(testing::folder_entries(pair.inbox()), std::vector<std::string>{});
    pair.relay->clear_faults();
    EXPECT_TRUE(eventually([&] { return pair.relay->stored_chunk_count() == 0; }, 10s));
}

TEST(FailureNotice, ASenderThatFailsEndsTheReceiverWithItsReason) {
    TransferPair pair;
    const fs::path source = pair.outbox() / "upload.bin";
    testing::write_pattern_file(source, 6 * MiB);
    // The fourth chunk never goes up: the sender fails after its retries.
    pair.relay->add_fault({"POST", "/chunks/3", 500, 0ms, -1});
    const nlohmann::json offer = pair.send_and_wait_for_offer(source);
    const std::string id = offer.at("file_id").get<std::string>();
    pair.receiver->download_offer(offer, pair.inbox());

    const RecordedEvent send_failed = pair.wait_for_send_outcome(id);
    ASSERT_EQ(send_failed.type, "error");
    const std::string reason = send_failed.text().substr(std::string("File send failed: ").size());
    EXPECT_EQ(reason.rfind("Could not upload chunk 4/6: ", 0), 0u) << reason;
    // Without the notice the receiver would wait for chunk 4 for half an hour.
    const RecordedEvent ended = pair.wait_for_download_outcome(id, 5s);
    ASSERT_EQ(ended.type, "error") << ended.text();
    EXPECT_EQ(ended.text(), "File download failed: The sender reported: " + reason);
    EXPECT_EQ(ended.payload.at("resumable"), false);
    EXPECT_EQ(testing::folder_entries(pair.inbox()), std::vector<std::string>{});
}

// A streaming sender is done only when the receiver has stored the whole file: a receiver that
// stops taking chunks after the last upload leaves it waiting, never "Sent".
TEST(FailureNotice, SentMeansEveryChunkWasAcknowledged) {
    SessionTimings timings = testing::fast_session_timings();
    timings.chunk_wait_timeout_seconds = 2.0;
    TransferPair pair(true, timings);
    const fs::path source = pair.outbox() / "few.bin";
    testing::write_pattern_file(source, 3 * MiB);
    // The receiver never fetches the last chunk, so it acknowledges two of three.
    pair.relay->add_fault({"GET", "/chunks/2", 0, 3s, -1});
    const nlohmann::json offer = pair.send_and_wait_for_offer(source);
    const std::string id = offer.at("file_id").get<std::string>();
    pair.receiver->download_offer(offer, pair.inbox());
    ASSERT_TRUE(pair.sender_events.wait_for_text("transfer", "Streamed few.bin: 100%", 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(pair.sender_events.count("transfer", testing::has_text("Sent few.bin.")), 0u);
    pair.receiver->cancel_transfer(id);
    EXPECT_EQ(pair.wait_for_send_outcome(id).type, "cancelled");
}

// The receiver plays an older client: it announces nothing, so the send is legacy, the sender
// never tells it of a cancel, and it tells the sender of none. Its chunks stay on the relay, so
// its own cancel keeps the partial file and a Retry resumes.
TEST(CancelNotice, AnOlderPeerIsNeverToldAndNeverTells) {
    TransferPair pair(false);
    const fs::path source = pair.outbox() / "old.bin";
    testing::write_pattern_file(source, 3 * MiB);
    const nlohmann::json offer = pair.send_and_wait_for_offer(source);
    const std::string id = offer.at("file_id").get<std::string>();

    // The chunks after the first are slowed, so that the cancel lands while they are fetched.
    for (const char* slow : {"/chunks/1", "/chunks/2"})
        pair.relay->add_fault({"GET", slow, 0, 300ms, -1});
    pair.receiver->download_offer(offer, pair.inbox());
    ASSERT_TRUE(pair.receiver_events.wait_for_text("transfer", "Downloaded old.bin: 33%", 10s));
    pair.receiver->cancel_transfer(id);
    const RecordedEvent cancelled = pair.wait_for_download_outcome(id);
    ASSERT_EQ(cancelled.type, "cancelled");
    EXPECT_EQ(cancelled.payload.at("retryable"), true);
    EXPECT_EQ(testing::folder_entries(pair.inbox()),
              std::vector<std::string>{"old.bin." + id + ".part"});

    // A send the sender cancels: the older receiver would log an unknown message if told.
    pair.relay->clear_faults();
    for (const char* slow : {"/chunks/1", "/chunks/2"})
        pair.relay->add_fault({"POST", slow, 0, 300ms, -1});
    testing::write_pattern_file(pair.outbox() / "second.bin", 3 * MiB);
    pair.sender->send_file(pair.outbox() / "second.bin");
    const auto uploading =
        pair.sender_events.wait_for_text("transfer", "Uploaded second.bin: 33%", 10s);
    ASSERT_TRUE(uploading);
    const std::string second = uploading->payload.at("id").get<std::string>();
    pair.sender->cancel_transfer(second);
    ASSERT_EQ(pair.wait_for_send_outcome(second).type, "cancelled");

    pair.relay->clear_faults();
    pair.receiver->download_offer(offer, pair.inbox());
    const auto resumed = pair.receiver_events.wait_for("received", testing::for_transfer(id), 20s);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(testing::file_sha256(pair.inbox() / "old.bin"), testing::file_sha256(source));
    EXPECT_EQ(pair.receiver_events.count("transfer", testing::has_text("Resuming old.bin.")), 1u);
    for (const std::string& line : pair.receiver_events.texts("log"))
        EXPECT_EQ(line.find("unknown secure message"), std::string::npos) << line;
    EXPECT_EQ(
        pair.sender_events.count("log", testing::has_text("The peer canceled this transfer.")), 0u);
}

}  // namespace
}  // namespace velorin
