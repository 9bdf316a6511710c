// SPDX-License-Identifier: Apache-2.0
// Whole transfers between two real sessions through the in-process relay, in both modes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/scripted_peer.hpp"
#include "support/transfer_pair.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::for_transfer;
using testing::MiB;
using testing::RecordedEvent;
using testing::TransferPair;
namespace fs = std::filesystem;

// Collects the texts of one transfer's events of one type, in the order they are returned by the
// recorder. Tests compare the whole list with an expected one, so a missing, doubled, extra or
// swapped event fails just as a wrong text does.
std::vector<std::string> texts_of(const testing::EventRecorder& events, const std::string& type,
                                  const std::string& file_id) {
    std::vector<std::string> texts;
    for (const RecordedEvent& event : events.matching(type, for_transfer(file_id)))
        texts.push_back(event.text());
    return texts;
}

// Builds the progress lines a transfer should report: the prefix "Uploaded data.bin: " with {33,
// 66, 100} gives "Uploaded data.bin: 33%", "Uploaded data.bin: 66%" and "Uploaded data.bin: 100%".
// The prefix has to bring its own colon and space.
std::vector<std::string> progress_texts(const std::string& prefix,
                                        const std::vector<int>& percents) {
    std::vector<std::string> texts;
    for (const int percent : percents)
        texts.push_back(prefix + std::to_string(percent) + "%");
    return texts;
}

// The "log" lines after the first `skip` ones.
std::vector<std::string> logs_after(const testing::EventRecorder& events, std::size_t skip) {
    // Both iterators must come from one list, so the texts are held in a local first. `skip` must
    // not exceed its length, or the start would lie past the end; callers pass a log count taken
    // earlier from the same recorder.
    const std::vector<std::string> all = events.texts("log");
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(skip), all.end());
}

// One file size with what it should produce. The percentages are rounded down: for MiB + 1 bytes
// the first full chunk is just short of the whole and reports 99, and for three chunks the steps
// are 33, 66 and 100.
struct SizeCase {
    std::int64_t size;
    // An empty file still counts as one chunk, so this is at least 1 and there is a chunk whose
    // progress can report 100%.
    std::int64_t chunks;
    std::vector<int> percents;  // one per chunk (and per hashed block)
};

class TransferSizes : public ::testing::TestWithParam<std::tuple<SizeCase, bool>> {};

// Runs one file through send, offer, download and clean-up, then checks the full event lists on
// both sides. The checks that need a finished transfer come after the waits for both outcomes.
TEST_P(TransferSizes, ArrivesIntactWithEveryEventInOrder) {
    const auto& [size_case, streaming] = GetParam();
    TransferPair pair(streaming);
    const fs::path source = pair.outbox() / "data.bin";
    testing::write_pattern_file(source, size_case.size);

    const nlohmann::json offer = pair.send_and_wait_for_offer(source);
    const std::string id = offer.at("file_id").get<std::string>();
    EXPECT_EQ(id.size(), 22u);
    EXPECT_EQ(offer.at("filename"), "data.bin");
    EXPECT_EQ(offer.at("size").get<std::int64_t>(), size_case.size);
    EXPECT_EQ(offer.at("chunks").get<std::int64_t>(), size_case.chunks);
    EXPECT_EQ(offer.at("chunk_size").get<std::int64_t>(), MiB);
    EXPECT_EQ(offer.at("salt").get<std::string>().size(), 22u);
    // The offer carries the hash of the whole file in streaming mode too, so the sender has to
    // read the file through once before it offers it. The "Preparing" percentages expected further
    // down report that pass.
    EXPECT_EQ(offer.at("sha256"), testing::file_sha256(source));
    EXPECT_TRUE(offer.at("sent_at").is_number());
    if (streaming) {
        EXPECT_EQ(offer.at("streaming"), true);
    } else {
        // A legacy offer leaves the key out altogether; a value of false would fail here.
        EXPECT_FALSE(offer.contains("streaming"));
    }

    pair.receiver->download_offer(offer, pair.inbox());
    const RecordedEvent outcome = pair.wait_for_download_outcome(id);
    ASSERT_EQ(outcome.type, "received") << outcome.text();
    const fs::path stored = pair.inbox() / "data.bin";
    EXPECT_EQ(outcome.payload.at("path"), stored.string());
    EXPECT_EQ(outcome.payload.at("size").get<std::int64_t>(), size_case.size);
    EXPECT_EQ(outcome.text(), "Received data.bin -> " + stored.string());
    EXPECT_FALSE(outcome.payload.contains("direction"));
    EXPECT_EQ(testing::file_sha256(stored), testing::file_sha256(source));
    EXPECT_EQ(fs::file_size(stored), static_cast<std::uintmax_t>(size_case.size));
    // The folder must hold the finished file alone, which also shows that no partial file stayed
    // beside it.
    EXPECT_EQ(testing::folder_entries(pair.inbox()), std::vector<std::string>{"data.bin"});

    // A sender can finish later than the receiver, since a streaming one waits for the
    // acknowledgements. Waiting for its outcome here keeps the list comparison below from running
    // before the last events are recorded.
    ASSERT_EQ(pair.wait_for_send_outcome(id).text(), "Sent data.bin.");
    std::vector<std::string> expected_send;
    if (streaming) {
        expected_send.push_back("Preparing data.bin.");
        // An empty file has no block to hash, so no "Preparing" percentage is expected, yet its
        // single chunk still gives "Streamed data.bin: 100%". For 3 MiB both loops run, which
        // makes eight lines with the first and the last.
        if (size_case.size > 0) {
            for (const auto& text : progress_texts("Preparing data.bin: ", size_case.percents))
                expected_send.push_back(text);
        }
        for (const auto& text : progress_texts("Streamed data.bin: ", size_case.percents))
            expected_send.push_back(text);
    } else {
        // Legacy mode has no separate hashing progress: one opening line, one line per uploaded
        // chunk and the closing "Sent" line.
        expected_send.push_back("Encrypting and uploading data.bin.");
        for (const auto& text : progress_texts("Uploaded data.bin: ", size_case.percents))
            expected_send.push_back(text);
    }
    expected_send.push_back("Sent data.bin.");
    EXPECT_EQ(texts_of(pair.sender_events, "transfer", id), expected_send);

    // The final "Received" text is an event of type "received", so it does not belong in this list
    // of "transfer" events.
    std::vector<std::string> expected_receive = {"Downloading data.bin."};
    for (const auto& text : progress_texts("Downloaded data.bin: ", size_case.percents))
        expected_receive.push_back(text);
    EXPECT_EQ(texts_of(pair.receiver_events, "transfer", id), expected_receive);

    // Only the first event of a send lacks the byte counts and figures.
    const auto sent = pair.sender_events.matching("transfer", for_transfer(id));
    EXPECT_FALSE(sent.front().payload.contains("bytes_done"));
    // Starts at 1 because the opening event is checked separately just above. Every later one,
    // including the closing "Sent", must carry all three figures and the direction.
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_TRUE(sent[i].payload.contains("bytes_done") &&
                    sent[i].payload.contains("rate_bps") && sent[i].payload.contains("eta_seconds"))
            << sent[i].text();
        EXPECT_EQ(sent[i].payload.at("direction"), "send");
    }
    // The last progress event must account for every byte of the file, which for the empty file
    // means a count of 0.
    const auto last = pair.receiver_events.matching("transfer", for_transfer(id)).back();
    EXPECT_EQ(last.payload.at("bytes_done").get<std::int64_t>(), size_case.size);
    EXPECT_EQ(last.payload.at("direction"), "receive");

    // The receiver removes every chunk it stored.
    EXPECT_TRUE(eventually([&] { return pair.relay->stored_chunk_count() == 0; }));
    EXPECT_EQ(pair.sender_events.count("error") + pair.receiver_events.count("error"), 0u);
}

// Combines five sizes with both modes into ten tests. The sizes sit on the chunk boundaries:
// empty, one byte, exactly one chunk, one byte more, and three full chunks. The size goes into the
// test's name, as in "Size1Legacy", so two cases of equal size would clash.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransferSizes,
    ::testing::Combine(::testing::Values(SizeCase{0, 1, {100}}, SizeCase{1, 1, {100}},
                                         SizeCase{MiB, 1, {100}}, SizeCase{MiB + 1, 2, {99, 100}},
                                         SizeCase{3 * MiB, 3, {33, 66, 100}}),
                       ::testing::Bool()),
    [](const auto& info) {
        return "Size" + std::to_string(std::get<0>(info.param).size) +
               (std::get<1>(info.param) ? "Streaming" : "Legacy");
    });

// The session is created but never started, so it has no peer when the send is asked for. The
// request must be refused with one error event and nothing before or after it.
TEST(TransferModes, SendBeforePairingGivesOnlyTheError) {
    testing::EventRecorder events;
    auto session = SecureSession::create("http://127.0.0.1:9", generate_pair_code(), "A",
                                         events.sink(), "", "", testing::fast_session_timings());
    session->send_file("/nonexistent");
    ASSERT_TRUE(events.wait_for("error"));
    // Leaves time for a stray second event to show up; counting right after the error would miss
    // one that follows it. The empty type counts events of every type.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(events.count(""), 1u);
    // Compares the whole payload, so an added id, filename or size would fail: no transfer exists
    // yet that such fields could describe.
    EXPECT_EQ(events.events()[0].payload,
              nlohmann::json({{"text", "Pair with your peer before sending a file."}}));
    EXPECT_TRUE(testing::stop_and_release(session));
}

// A file that cannot be found fails before the transfer gets an id, so the error carries an empty
// id and a size of 0, while the filename is still filled in.
TEST(TransferModes, MissingFileFailsWithItsResolvedPathAndNoId) {
    TransferPair pair;
    pair.sender->send_file(pair.outbox() / "gone.txt");
    const auto error = pair.sender_events.wait_for("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload.at("id"), "");
    EXPECT_EQ(error->payload.at("size"), 0);
    EXPECT_EQ(error->payload.at("filename"), "gone.txt");
    // The expected path is built from the resolved folder because the temporary directory may
    // itself be reached through a link, in which case the path given to send_file differs from the
    // one in the message.
    EXPECT_EQ(error->text(),
              "File send failed: " + fs::weakly_canonical(pair.outbox()).string() + "/gone.txt");
}

// The link is resolved before the name is taken, so the receiver sees "target.txt" and never the
// name the user picked. The test ends at the offer, as the name is settled by then.
TEST(TransferModes, LinkedFileIsOfferedUnderItsTargetsName) {
    TransferPair pair;
    testing::write_pattern_file(pair.outbox() / "target.txt", 10);
    fs::create_symlink(pair.outbox() / "target.txt", pair.outbox() / "link.txt");
    const nlohmann::json offer = pair.send_and_wait_for_offer(pair.outbox() / "link.txt");
    EXPECT_EQ(offer.at("filename"), "target.txt");
}

// A streaming sender that keeps 32 chunks on the relay waits; a decline then ends it.
TEST(TransferModes, DeclineWhileWaitingForTheRelayWindowCancelsAndCleansUp) {
    TransferPair pair;
    const fs::path source = pair.outbox() / "big.bin";
    // One chunk more than the 32 that may wait on the relay, so the window must block the last
    // one. The receiver never starts a download, so nothing frees a place.
    testing::write_pattern_file(source, 33 * MiB);
    const nlohmann::json offer = pair.send_and_wait_for_offer(source);
    ASSERT_TRUE(pair.sender_events.wait_for_text(
        "log", "Waiting for receiver cleanup before uploading more chunks to the relay.", 20s));
    // Uploads still under way when the window filled land on the relay; none goes beyond it.
    EXPECT_TRUE(eventually([&] { return pair.relay->stored_chunk_count() >= 32; }));
    // The count has already reached 32; the pause gives a 33rd upload the time to land, so that
    // the exact comparison after it can catch a sender that overruns the window.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pair.relay->stored_chunk_count(), 32u);

    pair.receiver->decline_file(offer);
    const RecordedEvent outcome =
        pair.wait_for_send_outcome(offer.at("file_id").get<std::string>());
    EXPECT_EQ(outcome.type, "cancelled");
    EXPECT_EQ(outcome.text(), "Canceled sending big.bin.");
    // The decline ends the send through the same cancel a user would ask for: the cancel request
    // is logged first and the line about the peer directly after it. The test pins that order.
    const auto logs = pair.sender_events.texts("log");
    const auto cancel =
        std::find(logs.begin(), logs.end(), "Cancel requested for the selected transfer.");
    // Both checks must stop the test on failure: stepping past the end iterator, or reading
    // through it, would be undefined behaviour.
    ASSERT_NE(cancel, logs.end());
    ASSERT_NE(cancel + 1, logs.end());
    EXPECT_EQ(*(cancel + 1), "Peer declined a file transfer.");
    // Checked without waiting: the outcome event may be sent only after the uploaded chunks have
    // been removed.
    EXPECT_EQ(pair.relay->stored_chunk_count(), 0u);
    EXPECT_EQ(pair.sender_events.count("transfer", testing::has_text("Sent big.bin.")), 0u);
}

// Without a file_id there is no transfer to name, so the decline must do nothing on either side:
// no message reaches the sender and no line is logged locally. The counts are taken first because
// pairing may already have logged lines.
TEST(TransferModes, DeclineWithoutFileIdSendsNothing) {
    TransferPair pair;
    const std::size_t sender_logs = pair.sender_events.count("log");
    const std::size_t receiver_logs = pair.receiver_events.count("log");
    pair.receiver->decline_file(nlohmann::json{{"filename", "x"}});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pair.sender_events.count("log"), sender_logs);
    EXPECT_EQ(pair.receiver_events.count("log"), receiver_logs);
}

// Each chunk upload is slowed so that a cancel or stop lands in the middle of the send, with
// further uploads under way: none of them may land after the clean-up.
class InterruptedSend : public ::testing::TestWithParam<bool> {};

// Interrupts a legacy send after its first chunk, by cancelling the transfer or by stopping the
// whole session. Both ways must end in the same "cancelled" event with the same text.
TEST_P(InterruptedSend, DeletesUploadedChunksAndNeverOffersALegacyFile) {
    const bool by_stop = GetParam();
    TransferPair pair(false);
    pair.relay->add_fault({"POST", "/chunks/", 0, 150ms, -1});
    const fs::path source = pair.outbox() / "slow.bin";
    testing::write_pattern_file(source, 12 * MiB);
    pair.sender->send_file(source);
    // One of twelve chunks is 8.33%, reported as 8%. Waiting for it proves that at least one chunk
    // is on the relay to be cleaned up, and it is also where the test learns the transfer's id.
    const auto first = pair.sender_events.wait_for_text("transfer", "Uploaded slow.bin: 8%", 10s);
    ASSERT_TRUE(first);
    const std::string id = first->payload.at("id").get<std::string>();
    if (by_stop) {
        pair.sender->stop();
    } else {
        pair.sender->cancel_transfer(id);
    }
    const RecordedEvent outcome = pair.wait_for_send_outcome(id);
    EXPECT_EQ(outcome.type, "cancelled");
    EXPECT_EQ(outcome.text(), "Canceled sending slow.bin.");
    EXPECT_EQ(outcome.payload.at("direction"), "send");
    EXPECT_EQ(pair.relay->stored_chunk_count(), 0u);
    // Longer than the 150 ms by which each upload is slowed, so an upload that was still under way
    // at the first count would have landed by the second.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pair.relay->stored_chunk_count(), 0u);
    // A legacy offer goes out only once all chunks are up, so a send interrupted before that must
    // leave the receiver unaware of it.
    EXPECT_EQ(pair.receiver_events.count("file_offer"), 0u);
}

INSTANTIATE_TEST_SUITE_P(CancelOrStop, InterruptedSend, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stop" : "Cancel"; });

// Chunk 4 fails every attempt while the uploads of chunks 5 and 6 are still under way: the send
// fails with the chunk's own error, and its clean-up waits for those two, so none is left.
TEST(TransferModes, AChunkUploadFailingEveryAttemptEndsTheSendAndLeavesNoChunk) {
    for (const bool streaming : {true, false}) {
        SCOPED_TRACE(streaming ? "streaming" : "legacy");
        TransferPair pair(streaming);
        // The relay's paths count chunks from 0 and the messages count them from 1: /chunks/3 is
        // the chunk reported as "4/8".
        pair.relay->add_fault({"POST", "/chunks/3", 500, 0ms, -1});
        for (const char* slow : {"/chunks/4", "/chunks/5"})
            pair.relay->add_fault({"POST", slow, 0, 600ms, -1});
        const fs::path source = pair.outbox() / "doomed.bin";
        testing::write_pattern_file(source, 8 * MiB);
        pair.sender->send_file(source);
        const auto failed = pair.sender_events.wait_for("error", {}, 20s);
        ASSERT_TRUE(failed);
        // A zero result from rfind with start position 0 means that the text begins with this
        // prefix. What follows the relay's status is left open.
        EXPECT_EQ(failed->text().rfind(
                      "File send failed: Could not upload chunk 4/8: Relay error 500", 0),
                  0u)
            << failed->text();
        // The "(4/4)" line is logged ahead of the last attempt, so finding it exactly once shows
        // that all four attempts were used and no second round began.
        EXPECT_EQ(
            pair.sender_events.count("log", testing::has_text("Retrying upload chunk 4/8 (4/4).")),
            1u);
        EXPECT_EQ(pair.relay->stored_chunk_count(), 0u);
        // Outlasts the 600 ms delay on chunks 5 and 6. The first count shows that the clean-up was
        // complete when the error was reported, the second that neither slowed upload arrived
        // afterwards.
        std::this_thread::sleep_for(800ms);
        EXPECT_EQ(pair.relay->stored_chunk_count(), 0u);
        EXPECT_EQ(pair.sender_events.count("transfer", testing::has_text("Sent doomed.bin.")), 0u);
        // A streaming offer goes out beside the first chunks, so the receiver has seen it before
        // the failure; a legacy one would follow the last chunk, which is never reached.
        EXPECT_EQ(pair.receiver_events.count("file_offer"), streaming ? 1u : 0u);
    }
}

class InterruptedDownload : public ::testing::TestWithParam<bool> {};

// Interrupts a download after the first of three chunks is stored, by cancel or by stop. Either
// way the partial file must go, unlike a cancel with an older peer, where it stays for a Retry.
TEST_P(InterruptedDownload, DeletesThePartialFile) {
    const bool by_stop = GetParam();
    TransferPair pair;
    const fs::path source = pair.outbox() / "slow.bin";
    testing::write_pattern_file(source, 3 * MiB);
    const nlohmann::json offer = pair.send_and_wait_for_offer(source);
    const std::string id = offer.at("file_id").get<std::string>();
    // The chunks after the first are slowed, so that the cancel or stop lands while they are
    // fetched, however many at once.
    for (const char* slow : {"/chunks/1", "/chunks/2"})
        pair.relay->add_fault({"GET", slow, 0, 300ms, -1});
    pair.receiver->download_offer(offer, pair.inbox());
    // At 33% the first chunk has been stored, so there really is a partial file to delete;
    // interrupting sooner could pass without one.
    ASSERT_TRUE(pair.receiver_events.wait_for_text("transfer", "Downloaded slow.bin: 33%", 10s));
    if (by_stop) {
        pair.receiver->stop();
    } else {
        pair.receiver->cancel_transfer(id);
    }
    const RecordedEvent outcome = pair.wait_for_download_outcome(id);
    EXPECT_EQ(outcome.type, "cancelled");
    EXPECT_EQ(outcome.text(), "Canceled receiving slow.bin.");
    // The event gives the size of the whole file, not the part that had arrived.
    EXPECT_EQ(outcome.payload.at("size"), 3 * MiB);
    EXPECT_EQ(testing::folder_entries(pair.inbox()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(CancelOrStop, InterruptedDownload, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stop" : "Cancel"; });

// A relay that answers 500 for chunks: legacy fetches retry, streaming fetches give up at once.
class ChunkServerError : public ::testing::TestWithParam<bool> {};

TEST_P(ChunkServerError, EndsTheDownloadAfterTheModesAttempts) {
    const bool streaming = GetParam();
    TransferPair pair(streaming);
    const fs::path source = pair.outbox() / "f.txt";
    testing::write_pattern_file(source, 100);
    const nlohmann::json offer = pair.send_and_wait_for_offer(source);
    const std::string id = offer.at("file_id").get<std::string>();
    // A streaming offer can arrive before its chunk is up. After this wait the sender has nothing
    // left to upload and is only waiting for the acknowledgement.
    pair.wait_for_uploaded(id);
    pair.relay->add_fault({"GET", "/chunks/", 500, 0ms, -1});
    const std::size_t logs = pair.receiver_events.count("log");
    pair.receiver->download_offer(offer, pair.inbox());
    const RecordedEvent outcome = pair.wait_for_download_outcome(id);
    ASSERT_EQ(outcome.type, "error");
    const std::string prefix =
        "File download failed: Could not download chunk 1/1: Relay error 500";
    EXPECT_EQ(outcome.text().rfind(prefix, 0), 0u) << outcome.text();
    // Nothing was stored, so there is no partial file to resume.
    EXPECT_EQ(outcome.payload.at("resumable"), false);
    EXPECT_EQ(outcome.payload.at("bytes_done"), 0);
    std::vector<std::string> retries;
    // Four attempts make three retry lines, since the first attempt is not announced. In streaming
    // mode the list stays empty, so any retry line fails the comparison.
    if (!streaming) {
        retries = {"Retrying download chunk 1/1 (2/4).", "Retrying download chunk 1/1 (3/4).",
                   "Retrying download chunk 1/1 (4/4)."};
    }
    EXPECT_EQ(logs_after(pair.receiver_events, logs), retries);
    if (streaming) {
        // The streaming sender is still waiting for the receiver: it is told, and removes the
        // chunk.
        EXPECT_TRUE(eventually([&] { return pair.relay->stored_chunk_count() == 0; }));
        // The sender repeats the receiver's reason under its own prefix. Cutting "File download
        // failed: " from the receiver's text leaves that reason, and the two must match to the
        // letter.
        EXPECT_EQ(pair.wait_for_send_outcome(id).text(),
                  "File send failed: The receiver reported: " +
                      outcome.text().substr(std::string("File download failed: ").size()));
    } else {
        // A legacy sender was done once it had uploaded and offered the file, so nobody removes
        // the chunk and a later download can still find it.
        EXPECT_EQ(pair.relay->stored_chunk_count(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ChunkServerError, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Streaming" : "Legacy"; });

// A pipelining session and a peer that makes one chunk request at a time, as a client without a
// pipeline does, in both modes and both directions, and a streaming peer that acknowledges in
// batches. Slowed chunk requests let the relay see which side had several going at once.
struct OnePeerCase {
    // Used as the test's name, so it may hold only letters, digits and underscores and must be
    // unique among the cases.
    const char* name;
    bool session_sends;
    bool streaming;
    std::int64_t size;      // more than the relay window when the session streams to the peer
    bool batching = false;  // the peer announces CHUNK_ACKS_CAPABILITY
};

class OneRequestAtATimePeer : public ::testing::TestWithParam<OnePeerCase> {
  protected:
    // The order matters: the peer needs the session's message from the mailbox to pair, and the
    // intro travels encrypted, so it can only follow the hello and "ready".
    void SetUp() override {
        session_ = SecureSession::create(relay_.url(), code_, "Alice", events_.sink(), "", "",
                                         testing::fast_session_timings());
        session_->start();
        peer_.pair_from_mailbox();
        peer_.post_hello();
        ASSERT_TRUE(events_.wait_for("ready"));
        nlohmann::json capabilities = nlohmann::json::array();
        // A peer that lists none of these capabilities gets the legacy mode, so an empty list is
        // enough to play a client without streaming.
        if (GetParam().streaming) {
            for (const std::string_view capability : STREAMING_CAPABILITIES)
                capabilities.push_back(std::string(capability));
        }
        if (GetParam().batching)
            capabilities.push_back(std::string(CHUNK_ACKS_CAPABILITY));
        peer_.post_secure("intro", {{"display_name", "Bob"}, {"capabilities", capabilities}});
        // The session picks the mode from what the intro announced. A send started before this
        // event could still treat the peer as one without capabilities.
        ASSERT_TRUE(events_.wait_for("peer"));
        for (const char* method : {"POST", "GET"})
            relay_->add_fault({method, "/chunks/", 0, 30ms, -1});
    }
    // Stops the session while the recorder and the relay it uses still exist, as the members are
    // destroyed only after TearDown.
    void TearDown() override { EXPECT_TRUE(testing::stop_and_release(session_)); }

    testing::TempDir files_;
    testing::TestRelay relay_;
    testing::EventRecorder events_;
    PairCode code_ = generate_pair_code();
    std::shared_ptr<SecureSession> session_;
    // Built from relay_ and code_, so it has to be declared after both: members are initialised in
    // the order of their declaration.
    testing::ScriptedPeer peer_{relay_.url(), code_};
};

TEST_P(OneRequestAtATimePeer, TransfersIntactWithOnlyThePipeliningSideAskingSeveralAtOnce) {
    const OnePeerCase& c = GetParam();
    const fs::path source = files_.path() / "data.bin";
    testing::write_pattern_file(source, c.size);
    std::ifstream in(source, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    if (c.session_sends) {
        session_->send_file(source);
        const nlohmann::json offer = peer_.wait_for_offer();
        EXPECT_EQ(offer.contains("streaming"), c.streaming);
        EXPECT_EQ(peer_.receive_file(offer, 30s, c.batching ? 5 : 0), content);
        EXPECT_TRUE(events_.wait_for("transfer", testing::has_text("Sent data.bin."), 20s));
    } else {
        // The peer sends on a thread of its own because this one has to pick up the offer and
        // start the download meanwhile. The explicit launch policy matters: a deferred call would
        // not run before get(), and no offer would come.
        auto sending = std::async(
            std::launch::async, [&] { return peer_.send_file("data.bin", content, c.streaming); });
        const auto offered = events_.wait_for("file_offer", {}, 20s);
        ASSERT_TRUE(offered);
        const nlohmann::json offer = offered->payload.at("offer");
        const std::string id = offer.at("file_id").get<std::string>();
        // Each chunk is deleted before it is acknowledged, also while the next chunks' deletes
        // and acknowledgements overlap: slowed deletes let an acknowledgement overtake its own.
        relay_->add_fault({"DELETE", "/chunks/", 0, 200ms, -1});
        std::atomic<bool> sent{false};
        std::atomic<int> acknowledged_while_stored{0};
        // Tries to fetch each chunk as soon as its acknowledgement is seen. Only a 404 proves that
        // the chunk was deleted first; a successful fetch counts against the session, and so does
        // any other relay error, so that an unrelated failure cannot pass for a deletion.
        std::thread watcher([&] {
            std::size_t checked = 0;
            for (bool last = false; !last;) {
                // The flag is read before the list is fetched. The other way round, an
                // acknowledgement arriving between the two steps could be left unchecked when the
                // loop ends.
                last = sent;  // one more look after the last acknowledgement arrived
                const std::vector<std::int64_t> acks = peer_.acknowledged(id);
                for (; checked < acks.size(); ++checked) {
                    try {
                        peer_.relay.download_chunk(code_.session_id, id, acks[checked], true);
                        ++acknowledged_while_stored;
                    } catch (const RelayError& error) {
                        if (!std::string_view(error.what()).starts_with("Relay error 404"))
                            ++acknowledged_while_stored;
                    }
                }
                std::this_thread::sleep_for(5ms);
            }
        });
        session_->download_offer(offer, files_.path() / "in");
        sending.get();
        const auto outcome = events_.wait_for(
            "",
            [&](const RecordedEvent& e) {
                return for_transfer(id)(e) &&
                       (e.type == "received" || e.type == "error" || e.type == "cancelled");
            },
            30s);
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->type, "received") << outcome->text();
        EXPECT_EQ(testing::file_sha256(files_.path() / "in" / "data.bin"),
                  testing::file_sha256(source));
        // Every chunk acknowledged once, in the order their deletes ended: one message each to
        // a peer that follows the protocol as it was, several chunks a message to one that
        // takes batches. The deletes go several at once.
        std::vector<std::int64_t> all(static_cast<std::size_t>(offer.at("chunks").get<int>()));
        std::iota(all.begin(), all.end(), 0);
        // The acknowledgements may come in any order because the deletes overlap, so a sorted copy
        // is compared with 0, 1, 2 and so on. A missing chunk fails the comparison, and so does
        // one acknowledged twice.
        EXPECT_TRUE(eventually([&] {
            std::vector<std::int64_t> acks = peer_.acknowledged(id);
            std::sort(acks.begin(), acks.end());
            return acks == all;
        }));
        // Set only after every acknowledgement has been seen, so the watcher's last round covers
        // them all. Its counter is read after the join, when it can no longer change.
        sent = true;
        watcher.join();
        EXPECT_EQ(acknowledged_while_stored, 0);
        std::size_t single = 0;
        std::size_t batches = 0;
        for (const nlohmann::json& opened : peer_.opened_from_partner()) {
            single += opened.at("kind") == "file_chunk_ack" ? 1 : 0;
            batches += opened.at("kind") == "file_chunk_acks" ? 1 : 0;
        }
        if (c.batching) {
            EXPECT_EQ(single, 0u);
            EXPECT_GE(batches, 1u);
            // Fewer messages than chunks means that at least one message carried several: for 12
            // chunks there may be at most 11.
            EXPECT_LT(batches, all.size());
        } else {
            EXPECT_EQ(single, all.size());
            EXPECT_EQ(batches, 0u);
        }
        EXPECT_GE(relay_->most_chunk_requests_at_once("DELETE"), 2u);
    }
    EXPECT_TRUE(eventually([&] { return relay_->stored_chunk_count() == 0; }));
    // The session uploads when it sends and fetches when it receives, so its overlap shows under
    // POST or GET respectively; the other method belongs to the peer and must never exceed one
    // request at a time.
    const std::string pipelining = c.session_sends ? "POST" : "GET";
    const std::string one_at_a_time = c.session_sends ? "GET" : "POST";
    EXPECT_GE(relay_->most_chunk_requests_at_once(pipelining), 2u);
    EXPECT_EQ(relay_->most_chunk_requests_at_once(one_at_a_time), 1u);
}

// The 40 MiB cases exceed the 32-chunk relay window, so they finish only if the peer's
// acknowledgements reopen it, singly in one case and batched in the other. The remaining sizes
// just need enough chunks for requests to overlap.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneRequestAtATimePeer,
    ::testing::Values(OnePeerCase{"SessionStreamsToIt", true, true, 40 * MiB},
                      OnePeerCase{"SessionSendsLegacyToIt", true, false, 6 * MiB},
                      OnePeerCase{"ItStreamsToTheSession", false, true, 12 * MiB},
                      OnePeerCase{"ItSendsLegacyToTheSession", false, false, 6 * MiB},
                      OnePeerCase{"SessionStreamsToABatchingPeer", true, true, 40 * MiB, true},
                      OnePeerCase{"ABatchingPeerStreamsToTheSession", false, true, 12 * MiB, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Alice's session, started and paired with a scripted Bob whose intro announces `capabilities`;
// null (with the failure added) when either step does not happen.
std::shared_ptr<SecureSession> paired_with_scripted_bob(const testing::TestRelay& relay,
                                                        testing::EventRecorder& events,
                                                        testing::ScriptedPeer& peer,
                                                        const nlohmann::json& capabilities) {
    auto session = testing::start_paired_with(peer, relay.url(), "Alice", events);
    if (!session) {
        // ASSERT macros return without a value and so cannot be used in a function that returns
        // one. The failure is recorded here, and the caller has to stop on the null pointer.
        ADD_FAILURE() << "no ready";
        return nullptr;
    }
    peer.post_secure("intro", {{"display_name", "Bob"}, {"capabilities", capabilities}});
    if (!events.wait_for("peer")) {
        ADD_FAILURE() << "no intro";
        return nullptr;
    }
    return session;
}

// A streaming offer goes up beside the file's first chunks: when its post fails, the send fails
// with that error and takes the chunks that went up off the relay; the receiver never hears of it.
TEST(TransferModes, AStreamingOfferWhosePostFailsTakesItsChunksOffTheRelay) {
    testing::TempDir files;
    testing::TestRelay relay;
    testing::EventRecorder events;
    const PairCode code = generate_pair_code();
    testing::ScriptedPeer peer(relay.url(), code);
    nlohmann::json capabilities = nlohmann::json::array();
    for (const std::string_view capability : STREAMING_CAPABILITIES)
        capabilities.push_back(std::string(capability));
    auto session = paired_with_scripted_bob(relay, events, peer, capabilities);
    ASSERT_TRUE(session);
    // One file of a single chunk and one of three, so the failing offer meets both a lone upload
    // and several. Both values need the same type for the braced list to compile, hence the
    // explicit std::int64_t.
    for (const std::int64_t size : {std::int64_t{4096}, 3 * MiB}) {
        SCOPED_TRACE(size);
        // The size makes the name unique to the round. The recorder still holds the first round's
        // error, and the wait below tells the two apart by filename.
        const fs::path source = files.path() / ("data-" + std::to_string(size) + ".bin");
        testing::write_pattern_file(source, size);
        // The offer's post is the session's next one; the chunk uploads are slowed so that
        // they are under way when it fails.
        relay->add_fault({"POST", "/messages", 500, 0ms, 1});
        relay->add_fault({"POST", "/chunks/", 0, 100ms, -1});
        session->send_file(source);
        const auto failed = events.wait_for(
            "error",
            [&](const RecordedEvent& e) {
                return e.payload.value("filename", "") == source.filename().string();
            },
            20s);
        ASSERT_TRUE(failed);
        EXPECT_TRUE(failed->text().starts_with("File send failed: ")) << failed->text();
        EXPECT_TRUE(eventually([&] { return relay->stored_chunk_count() == 0; }));
        // The slowed uploads have no limit of their own and would otherwise be joined by a second
        // copy of the same fault in the next round.
        relay->clear_faults();
    }
    for (const nlohmann::json& opened : peer.opened_from_partner())
        EXPECT_NE(opened.at("kind"), "file_offer");
    EXPECT_TRUE(testing::stop_and_release(session));
}

// A receiver that acknowledges the last chunks and leaves at once: one poll brings both, and the
// send is Sent (the receiver has every chunk), whichever way it acknowledged them.
TEST(TransferModes, AReceiverThatAcknowledgesEverythingAndLeavesAtOnceGotTheFile) {
    for (const bool batching : {false, true}) {
        SCOPED_TRACE(batching ? "batched acknowledgements" : "one per chunk");
        testing::TempDir files;
        testing::TestRelay relay;
        testing::EventRecorder events;
        const PairCode code = generate_pair_code();
        testing::ScriptedPeer peer(relay.url(), code);
        nlohmann::json capabilities = {std::string(PRESENCE_CAPABILITY)};
        for (const std::string_view capability : STREAMING_CAPABILITIES)
            capabilities.push_back(std::string(capability));
        if (batching)
            capabilities.push_back(std::string(CHUNK_ACKS_CAPABILITY));
        auto session = paired_with_scripted_bob(relay, events, peer, capabilities);
        ASSERT_TRUE(session);
        const fs::path source = files.path() / "data.bin";
        // Three chunks, the last of them only 5 bytes long, which matches the three indexes
        // deleted and acknowledged below.
        testing::write_pattern_file(source, 2 * MiB + 5);
        session->send_file(source);
        const nlohmann::json offer = peer.wait_for_offer();
        const std::string id = offer.at("file_id").get<std::string>();
        // All three chunks must be up first: the peer is about to delete them, and a delete that
        // came before its upload would leave that chunk behind.
        ASSERT_TRUE(eventually([&] { return relay->stored_chunk_count() == 3; }));
        // The session's next polls wait, so that the acknowledgements and the leave are all in
        // the mailbox when it reads it.
        relay->add_fault({"GET", "/messages", 0, 300ms, 2});
        for (std::int64_t index = 0; index < 3; ++index)
            peer.relay.delete_chunk(code.session_id, id, index);
        if (batching) {
            // Both ends of a range are included, so the single range 0 to 2 covers all three
            // chunks in one message.
            peer.post_secure("file_chunk_acks",
                             {{"file_id", id}, {"ranges", {{0, 2}}}, {"sent_at", 1.0}});
        } else {
            for (std::int64_t index = 0; index < 3; ++index)
                peer.post_secure("file_chunk_ack",
                                 {{"file_id", id}, {"index", index}, {"sent_at", 1.0}});
        }
        // Posted after the acknowledgements, so the session reads the leave last. Handling it
        // ahead of them would end a send whose receiver already has the file.
        peer.post_secure("peer_left", {{"sent_at", 1.0}});
        const auto outcome = events.wait_for(
            "",
            [&](const RecordedEvent& e) {
                // Accepts each way the send can end, so a send cut short by the leave shows up at
                // once as a wrong text instead of as a timeout.
                return for_transfer(id)(e) &&
                       (e.type == "cancelled" || e.type == "error" ||
                        (e.type == "transfer" && e.text() == "Sent data.bin."));
            },
            10s);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->text(), "Sent data.bin.");
        EXPECT_TRUE(events.wait_for("peer_left"));
        EXPECT_TRUE(testing::stop_and_release(session));
    }
}

// The pipeline deepens over a distant relay (the first hello's post took 15 ms or more), unless
// the depth is fixed for any link.
TEST(TransferModes, AChunkPipelineDeepensOverALongLink) {
    struct Case {
        const char* name;
        std::chrono::milliseconds hello_delay;
        std::size_t long_link_depth;
        std::size_t fewest;
        std::size_t most;
    };
    // Three settings with the allowed range for the peak number of uploads at once. The ranges 2
    // to 4 and 5 to 8 do not overlap, so the peak shows which depth was in use. A long-link depth
    // of 0 turns the deepening off, so the slow hello must change nothing.
    for (const Case& c : {Case{"near relay", 0ms, 8, 2, 4}, Case{"distant relay", 40ms, 8, 5, 8},
                          Case{"distant relay, depth fixed", 40ms, 0, 2, 4}}) {
        SCOPED_TRACE(c.name);
        testing::TempDir files;
        testing::TestRelay relay;
        testing::EventRecorder events;
        const PairCode code = generate_pair_code();
        SessionTimings timings = testing::fast_session_timings();
        timings.long_link_pipeline_depth = c.long_link_depth;
        // Has to be in place before the session starts, because the delay is meant for its first
        // post, the hello. The limit of 1 leaves later messages at normal speed, and 40 ms lies
        // well above the 15 ms threshold.
        if (c.hello_delay > 0ms)
            relay->add_fault({"POST", "/messages", 0, c.hello_delay, 1});
        testing::ScriptedPeer peer(relay.url(), code);
        auto session = testing::start_paired_with(peer, relay.url(), "Alice", events, timings);
        ASSERT_TRUE(session);
        nlohmann::json capabilities = nlohmann::json::array();
        for (const std::string_view capability : STREAMING_CAPABILITIES)
            capabilities.push_back(std::string(capability));
        peer.post_secure("intro", {{"display_name", "Bob"}, {"capabilities", capabilities}});
        ASSERT_TRUE(events.wait_for("peer"));
        // Holds each upload long enough for the next ones to start beside it; on an undelayed
        // local relay the peak could stay below the real depth.
        relay->add_fault({"POST", "/chunks/", 0, 50ms, -1});
        const fs::path source = files.path() / "data.bin";
        // Twelve chunks are more than the deepest pipeline of 8, so even that one can fill up.
        testing::write_pattern_file(source, 12 * MiB);
        session->send_file(source);
        EXPECT_EQ(testing::file_sha256(source),
                  hex_encode(sha256(as_bytes(peer.receive_file(peer.wait_for_offer())))));
        EXPECT_TRUE(events.wait_for("transfer", testing::has_text("Sent data.bin."), 20s));
        const std::size_t most = relay->most_chunk_requests_at_once("POST");
        EXPECT_GE(most, c.fewest);
        EXPECT_LE(most, c.most);
        EXPECT_TRUE(testing::stop_and_release(session));
    }
}

// Fetched ahead of its turn, a streaming chunk whose request fails is asked for once more in its
// turn; only a failure there ends the download (as a 500 on a single-chunk file shows above).
TEST(TransferModes, AStreamingChunkFetchedAheadIsAskedAgainInItsTurn) {
    TransferPair pair;
    const fs::path source = pair.outbox() / "ahead.bin";
    testing::write_pattern_file(source, 4 * MiB);
    const nlohmann::json offer = pair.send_and_wait_for_offer(source);
    const std::string id = offer.at("file_id").get<std::string>();
    // With every chunk already on the relay, the injected 500 is the one failure the download can
    // meet.
    pair.wait_for_uploaded(id);
    // Fails a single request for the third chunk, which is fetched while earlier ones are still
    // being handled. The next request for it succeeds, so the file arrives only if the chunk is
    // asked for again.
    pair.relay->add_fault({"GET", "/chunks/2", 500, 0ms, 1});
    pair.receiver->download_offer(offer, pair.inbox());
    const RecordedEvent outcome = pair.wait_for_download_outcome(id);
    ASSERT_EQ(outcome.type, "received") << outcome.text();
    EXPECT_EQ(testing::file_sha256(pair.inbox() / "ahead.bin"), testing::file_sha256(source));
}

TEST(TransferModes, StreamingChunkFoundAfterTenNotFoundAnswers) {
    TransferPair pair;
    const fs::path source = pair.outbox() / "late.txt";
    testing::write_pattern_file(source, 5);
    const nlohmann::json offer = pair.send_and_wait_for_offer(source);
    const std::string id = offer.at("file_id").get<std::string>();
    // The chunk must really be there first: then the ten injected 404 answers are the only ones,
    // and the number of waiting lines can be compared exactly.
    pair.wait_for_uploaded(id);
    pair.relay->add_fault({"GET", "/chunks/", 404, 0ms, 10});
    const std::size_t logs = pair.receiver_events.count("log");
    pair.receiver->download_offer(offer, pair.inbox());
    EXPECT_EQ(pair.wait_for_download_outcome(id).type, "received");
    // Ten "not found" answers give just two log lines: the wait is logged now and then, not at
    // every attempt. The exact list also rules out retry lines, since a 404 here means "not yet"
    // and is no failure.
    EXPECT_EQ(logs_after(pair.receiver_events, logs),
              std::vector<std::string>(2, "Waiting for chunk 1/1 to arrive."));
}

}  // namespace
}  // namespace velorin
