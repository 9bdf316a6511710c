// SPDX-License-Identifier: Apache-2.0
// A relay that replays what it stores: it appends a stored envelope again (it needs no key for
// that) or ignores `after` and answers every poll with the whole mailbox. Each message is handled
// once, each file is downloaded once, and what arrives is exactly what was sent.

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/event_recorder.hpp"
#include "support/relay_fixture.hpp"
#include "support/session_harness.hpp"
#include "support/tampering_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/transfer_pair.hpp"
#include "velorin/common/lenient_json.hpp"
#include "velorin/net/http.hpp"
#include "velorin/net/relay_client.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::for_transfer;
using testing::MiB;
using testing::RecordedEvent;
namespace fs = std::filesystem;

std::size_t thread_count() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(tasks);
    }
    return count;
}

// The relay appends the sender's stored offer envelope once more while the download is a sixth
// of the way through, and the peer offers the same file ID again: neither is a new offer, and
// asking for the running download again starts nothing.
TEST(HostileReplays, AReplayedOfferMidDownloadStartsNoSecondDownload) {
    testing::TransferPair pair;
    const fs::path source = pair.outbox() / "film.bin";
    testing::write_pattern_file(source, 24 * MiB);
    pair.relay->add_fault({"GET", "/chunks/", 0, 60ms, -1});
    const nlohmann::json offer = pair.send_and_wait_for_offer(source);
    const std::string id = offer.at("file_id").get<std::string>();
    pair.receiver->download_offer(offer, pair.inbox());
    ASSERT_TRUE(pair.receiver_events.wait_for(
        "transfer",
        [](const RecordedEvent& event) {
            return event.payload.value("bytes_done", std::int64_t{0}) >= 4 * MiB;
        },
        20s));

    // The relay's copy: the envelope as the sender posted it, without what the relay added.
    const RelayClient store(pair.relay.url());
    const std::string sid = pair.sender->pair_code.session_id;
    bool replayed = false;
    for (nlohmann::json message : store.get_messages(sid, 0, "")) {
        if (member_text(message, "sender") != pair.sender->client_id ||
            member_text(message, "type") != "secure")
            continue;
        const nlohmann::json opened =
            decrypt_control(pair.sender->keys()->control_key, sid, message);
        if (member_text(opened, "kind") != "file_offer")
            continue;
        message.erase("seq");
        message.erase("received_at");
        store.post_message(sid, nlohmann::ordered_json(message));
        replayed = true;
    }
    ASSERT_TRUE(replayed);
    // The peer itself offering the same file ID again, sealed anew.
    store.post_message(
        sid, encrypt_control(pair.sender->keys()->control_key, sid, pair.sender->client_id,
                             {{"kind", "file_offer"}, {"payload", offer}}));
    http_close_idle_connections();
    pair.receiver->download_offer(offer, pair.inbox());  // a window or script asking twice

    const RecordedEvent outcome = pair.wait_for_download_outcome(id, 60s);
    ASSERT_EQ(outcome.type, "received") << outcome.text();
    EXPECT_EQ(outcome.payload.at("size"), 24 * MiB);
    EXPECT_EQ(fs::file_size(pair.inbox() / "film.bin"), static_cast<std::uintmax_t>(24 * MiB));
    EXPECT_EQ(testing::file_sha256(pair.inbox() / "film.bin"), testing::file_sha256(source));
    EXPECT_EQ(testing::folder_entries(pair.inbox()), std::vector<std::string>{"film.bin"});
    EXPECT_EQ(pair.receiver_events.count("file_offer"), 1u);
    EXPECT_EQ(pair.receiver_events.count("received"), 1u);
    EXPECT_TRUE(pair.receiver_events.wait_for_text("log", "Already downloading film.bin.", 1s));
    EXPECT_TRUE(pair.receiver_events.wait_for_text(
        "log", "Ignored a repeated offer of file " + id + ".", 5s));
    EXPECT_EQ(pair.receiver_events.count("file_offer"), 1u);
}

// Every poll answered with the whole mailbox: the peer's hello, its intro, a chat and a file's
// offer come back every 30 ms, and each is handled once.
class EverythingReplayed : public ::testing::Test {
  protected:
    testing::TestRelay relay_;
    testing::TamperingRelay tampering_{relay_.url()};
    testing::TempDir files_;
    testing::EventRecorder sender_events_;
    testing::EventRecorder receiver_events_;
    std::shared_ptr<SecureSession> sender_;
    std::shared_ptr<SecureSession> receiver_;

    void SetUp() override {
        tampering_.ignore_after(true);
        const PairCode code = generate_pair_code();
        const SessionTimings timings = testing::fast_session_timings();
        sender_ = SecureSession::create(tampering_.url(), code, "Alice", sender_events_.sink(), "",
                                        "", timings);
        receiver_ = SecureSession::create(tampering_.url(), code, "Bob", receiver_events_.sink(),
                                          "", "", timings);
        sender_->start();
        receiver_->start();
        ASSERT_TRUE(receiver_events_.wait_for("peer", {}, 10s));
        ASSERT_TRUE(sender_events_.wait_for("peer", {}, 10s));
        fs::create_directories(files_.path() / "out");
    }
    void TearDown() override { EXPECT_TRUE(testing::stop_and_release_all({&sender_, &receiver_})); }
};

TEST_F(EverythingReplayed, EachMessageIsHandledOnceAndAnEmptyFileArrivesEmpty) {
    sender_->send_chat("only once");
    const fs::path empty = files_.path() / "out" / "empty.txt";
    testing::write_pattern_file(empty, 0);
    ASSERT_TRUE(receiver_events_.wait_for("chat", {}, 10s));
    sender_->send_file(empty);
    ASSERT_TRUE(receiver_events_.wait_for("file_offer", {}, 10s));
    const std::size_t threads_at_first = thread_count();

    // As the command-line client does: every offer handed over is downloaded.
    const auto until = std::chrono::steady_clock::now() + 3s;
    std::size_t taken = 0;
    std::size_t most_threads = 0;
    while (std::chrono::steady_clock::now() < until) {
        const auto offers = receiver_events_.matching("file_offer");
        for (; taken < offers.size(); ++taken)
            receiver_->download_offer(offers[taken].payload.at("offer"), files_.path() / "in");
        most_threads = std::max(most_threads, thread_count());
        std::this_thread::sleep_for(10ms);
    }

    EXPECT_GT(tampering_.polls(), 50u) << "the mailbox came back many times";
    for (testing::EventRecorder* events : {&sender_events_, &receiver_events_}) {
        EXPECT_EQ(events->count("ready"), 1u);
        EXPECT_EQ(events->count("peer"), 1u);
        EXPECT_EQ(events->count("error"), 0u) << events->texts("error").front();
    }
    EXPECT_EQ(receiver_events_.count("chat"), 1u);
    EXPECT_EQ(receiver_events_.count("file_offer"), 1u);
    const auto received = receiver_events_.matching("received");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].payload.at("size"), 0);
    EXPECT_EQ(fs::file_size(files_.path() / "in" / "empty.txt"), 0u);
    EXPECT_EQ(testing::folder_entries(files_.path() / "in"), std::vector<std::string>{"empty.txt"});
    // No download (and no thread of one) piles up behind the replays.
    EXPECT_LE(most_threads, threads_at_first + 8);
}

}  // namespace
}  // namespace velorin
