// SPDX-License-Identifier: Apache-2.0
// A relay that goes away in the middle of a transfer (restarted, or answering 500 for a while):
// both sides end with clear errors, the receiver keeps a resumable partial file, and once the
// relay is back a Retry of the same offer, or the sender sending again, completes the transfer.
// A relay that refuses connections is waited for up to the clients' outage bound first.
// (A side that fails while the relay still takes its messages tells a peer of this version, which
// ends at once: then there is nothing left to resume.)

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "relay/storage/storage.hpp"
#include "support/relay_fixture.hpp"
#include "support/scripted_peer.hpp"
#include "support/transfer_pair.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::for_transfer;
using testing::MiB;
using testing::RecordedEvent;
namespace fs = std::filesystem;

// One store shared by every incarnation of the relay, so that a restarted relay still holds
// the mailbox and the chunks, as a relay with a lasting store does.
class KeptStorage : public relay::Storage {
  public:
    explicit KeptStorage(std::shared_ptr<relay::Storage> inner) : inner_(std::move(inner)) {}
    relay::AppendOutcome append_message(const std::string& session_id, std::string sender,
                                        std::string members, double received_at) override {
        return inner_->append_message(session_id, std::move(sender), std::move(members),
                                      received_at);
    }
    relay::StoreResult message_room(const std::string& session_id, std::uint64_t cost) override {
        return inner_->message_room(session_id, cost);
    }
    std::vector<relay::MessagePtr> messages_after(const std::string& session_id,
                                                  std::uint64_t after, const std::string& exclude,
                                                  std::size_t max_bytes) override {
        return inner_->messages_after(session_id, after, exclude, max_bytes);
    }
    relay::StoreResult put_chunk(const relay::ChunkKey& key, relay::ChunkData data) override {
        return inner_->put_chunk(key, std::move(data));
    }
    relay::ChunkData get_chunk(const relay::ChunkKey& key, bool remove) override {
        return inner_->get_chunk(key, remove);
    }
    bool delete_chunk(const relay::ChunkKey& key) override { return inner_->delete_chunk(key); }
    void sweep() override { inner_->sweep(); }
    std::size_t chunk_count() const override { return inner_->chunk_count(); }
    std::uint64_t chunk_bytes() const override { return inner_->chunk_bytes(); }

  private:
    std::shared_ptr<relay::Storage> inner_;
};

enum class Outage { restart, five_hundreds };

testing::EventRecorder::Predicate stored_at_least(std::int64_t bytes) {
    return [bytes](const RecordedEvent& event) {
        return event.text().rfind("Downloaded ", 0) == 0 &&
               event.payload.value("bytes_done", std::int64_t{0}) >= bytes;
    };
}

// Two paired sessions with short timings through a relay on a fixed loopback port that can be
// taken down and brought back.
class RelayPair {
  protected:
    // Starts the relay with `storage` (a fresh in-memory store when null) on a free port, which
    // restart_relay uses again.
    void start_relay(std::unique_ptr<relay::Storage> storage) {
        relay_ = storage ? std::make_unique<relay::RelayServer>(options_, std::move(storage))
                         : std::make_unique<relay::RelayServer>(options_);
        relay_->start();
        options_.port = relay_->port();
        fs::create_directories(outbox());
    }
    // Starts both sessions; a receiver that announces no capabilities gets legacy transfers.
    void pair(bool receiver_announces_capabilities,
              SessionTimings timings = testing::fast_session_timings()) {
        const PairCode code = generate_pair_code();
        sender_ = SecureSession::create(relay_->url(), code, "Alice", sender_events_.sink(), "", "",
                                        timings);
        timings.announce_capabilities = receiver_announces_capabilities;
        receiver_ = SecureSession::create(relay_->url(), code, "Bob", receiver_events_.sink(), "",
                                          "", timings);
        sender_->start();
        receiver_->start();
        ASSERT_TRUE(sender_events_.wait_for("peer", {}, 10s));
        ASSERT_TRUE(receiver_events_.wait_for("peer", {}, 10s));
    }
    void stop_all() {
        testing::stop_and_release(sender_);
        testing::stop_and_release(receiver_);
        relay_->stop();
    }

    fs::path outbox() const { return files_.path() / "out"; }
    fs::path inbox() const { return files_.path() / "in"; }

    void slow_down(const std::string& method) { relay_->add_fault({method, "/chunks/", 0, 40ms}); }

    nlohmann::json wait_for_offer(std::size_t before) {
        EXPECT_TRUE(receiver_events_.wait_for_count("file_offer", before + 1, {}, 20s));
        return receiver_events_.matching("file_offer").at(before).payload.at("offer");
    }
    // The `nth` outcome of transfer `id`: "error", "received", "cancelled" or the "Sent" line.
    static RecordedEvent outcome(const testing::EventRecorder& events, const std::string& id,
                                 std::size_t nth = 0) {
        if (!events.wait_for_count("", nth + 1, ended(id), 30s))
            throw std::runtime_error("transfer " + id + " did not end");
        return events.matching("", ended(id)).at(nth);
    }
    static testing::EventRecorder::Predicate ended(const std::string& id) {
        return [id](const RecordedEvent& event) {
            if (event.payload.value("id", std::string()) != id)
                return false;
            return event.type == "error" || event.type == "received" || event.type == "cancelled" ||
                   (event.type == "transfer" && event.text().rfind("Sent ", 0) == 0);
        };
    }
    // A failed download: a resumable error, and a partial file that holds exactly what was
    // stored.
    void expect_kept_partial(const RecordedEvent& failed, const std::string& id,
                             const std::string& filename) {
        ASSERT_EQ(failed.type, "error") << failed.text();
        EXPECT_EQ(failed.text().rfind("File download failed: Could not download chunk ", 0), 0u)
            << failed.text();
        EXPECT_EQ(failed.payload.at("resumable"), true);
        const auto done = failed.payload.at("bytes_done").get<std::int64_t>();
        EXPECT_GT(done, 0);
        EXPECT_EQ(done % MiB, 0);
        const fs::path partial = inbox() / (filename + "." + id + ".part");
        ASSERT_TRUE(fs::exists(partial));
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(partial)), done);
        EXPECT_FALSE(fs::exists(inbox() / filename));
    }

    testing::TempDir files_;
    relay::ServerOptions options_ = testing::test_relay_options();
    std::unique_ptr<relay::RelayServer> relay_;
    testing::EventRecorder sender_events_;
    testing::EventRecorder receiver_events_;
    std::shared_ptr<SecureSession> sender_;
    std::shared_ptr<SecureSession> receiver_;
};

class RelayOutage : public RelayPair, public ::testing::TestWithParam<Outage> {
  protected:
    void SetUp() override { start_relay(std::make_unique<KeptStorage>(store_)); }
    void TearDown() override { stop_all(); }

    // Every request fails from now on, until relay_back().
    void relay_down() {
        if (GetParam() == Outage::restart) {
            relay_->stop();
        } else {
            relay_->clear_faults();
            relay_->add_fault({"", "/", 500, 0ms, -1});
        }
    }
    void relay_back() {
        if (GetParam() == Outage::restart) {
            start_relay(std::make_unique<KeptStorage>(store_));
        } else {
            relay_->clear_faults();
        }
    }
    // The text every failed request carries while the relay is down.
    std::string outage_text() const {
        return GetParam() == Outage::restart ? "Could not reach relay at " : "Relay error 500";
    }
    void expect_resumable_failure(const RecordedEvent& failed, const std::string& id,
                                  const std::string& filename) {
        expect_kept_partial(failed, id, filename);
        expect_outage_failure(failed);
    }
    // A relay that refuses connections is waited for (the sessions' short bound); a 500 is no
    // outage and fails after the quick tries.
    void expect_outage_failure(const RecordedEvent& failed) {
        EXPECT_NE(failed.text().find(outage_text()), std::string::npos) << failed.text();
        const bool waited = failed.text().find("; the transfer can be retried once it is back)") !=
                            std::string::npos;
        EXPECT_EQ(waited, GetParam() == Outage::restart) << failed.text();
    }

    std::shared_ptr<relay::Storage> store_ = relay::make_memory_storage({});
};

// Legacy: the sender is done before the download starts, so the receiver alone meets the outage
// and a Retry of the same offer resumes where the partial file ends.
TEST_P(RelayOutage, LegacyDownloadFailsResumablyAndRetryCompletesIt) {
    pair(false);
    const fs::path source = outbox() / "film.bin";
    testing::write_pattern_file(source, 12 * MiB + 5);
    sender_->send_file(source);
    const nlohmann::json offer = wait_for_offer(0);
    ASSERT_FALSE(offer.contains("streaming"));
    const std::string id = offer.at("file_id").get<std::string>();
    slow_down("GET");
    receiver_->download_offer(offer, inbox());
    ASSERT_TRUE(receiver_events_.wait_for("transfer", stored_at_least(3 * MiB), 10s));
    relay_down();
    expect_resumable_failure(outcome(receiver_events_, id), id, "film.bin");

    relay_back();
    receiver_->download_offer(offer, inbox());
    const RecordedEvent done = outcome(receiver_events_, id, 1);
    ASSERT_EQ(done.type, "received") << done.text();
    EXPECT_EQ(testing::file_sha256(inbox() / "film.bin"), testing::file_sha256(source));
    EXPECT_EQ(testing::folder_entries(inbox()), std::vector<std::string>{"film.bin"});
    const auto resumed = receiver_events_.matching("transfer", [&](const RecordedEvent& event) {
        return event.payload.value("id", std::string()) == id &&
               event.text() == "Resuming film.bin.";
    });
    EXPECT_EQ(resumed.size(), 1u);

    // The mailbox works again too.
    sender_->send_chat("still there?");
    EXPECT_TRUE(receiver_events_.wait_for("chat", {}, 10s));
}

// Streaming, the relay gone while the sender uploads: the sender's upload fails after its
// retries, the receiver's fetch fails at once with its partial file kept; once the relay is
// back the sender sends again and the new offer arrives whole.
TEST_P(RelayOutage, StreamingSendFailsOnBothSidesAndSendingAgainCompletes) {
    pair(true);
    const fs::path source = outbox() / "stream.bin";
    // Long enough that the sender, however many uploads it keeps going at once, is still
    // uploading when the relay goes.
    testing::write_pattern_file(source, 32 * MiB + 3);
    slow_down("POST");
    sender_->send_file(source);
    const nlohmann::json offer = wait_for_offer(0);
    ASSERT_EQ(offer.at("streaming"), true);
    const std::string id = offer.at("file_id").get<std::string>();
    receiver_->download_offer(offer, inbox());
    ASSERT_TRUE(receiver_events_.wait_for("transfer", stored_at_least(2 * MiB), 10s));
    relay_down();

    const RecordedEvent send_failed = outcome(sender_events_, id);
    ASSERT_EQ(send_failed.type, "error");
    EXPECT_EQ(send_failed.text().rfind("File send failed: Could not upload chunk ", 0), 0u)
        << send_failed.text();
    expect_outage_failure(send_failed);
    expect_resumable_failure(outcome(receiver_events_, id), id, "stream.bin");

    relay_back();
    sender_->send_file(source);
    const nlohmann::json again = wait_for_offer(1);
    const std::string new_id = again.at("file_id").get<std::string>();
    ASSERT_NE(new_id, id);
    receiver_->download_offer(again, inbox());
    const RecordedEvent done = outcome(receiver_events_, new_id);
    ASSERT_EQ(done.type, "received") << done.text();
    EXPECT_EQ(testing::file_sha256(inbox() / "stream.bin"), testing::file_sha256(source));
    EXPECT_EQ(outcome(sender_events_, new_id).text(), "Sent stream.bin.");
    // The first attempt's partial file is still there to resume, never given the final name.
    EXPECT_EQ(testing::folder_entries(inbox()),
              (std::vector<std::string>{"stream.bin", "stream.bin." + id + ".part"}));
}

INSTANTIATE_TEST_SUITE_P(Outages, RelayOutage,
                         ::testing::Values(Outage::restart, Outage::five_hundreds),
                         [](const auto& info) {
                             return info.param == Outage::restart ? "Restart" : "FiveHundreds";
                         });

// Streaming from an older sender (it announces the streaming capabilities but hears of no
// cancel or failure), only the receiver's chunk fetches failing for a while: the download fails
// at once while the sender waits in the relay window, and a Retry of the same offer completes
// both. (A sender of this version is told of the failure and ends at once: test_transfer_
// cancel_notice.cpp.)
TEST(RelayOutageStreaming, RetryResumesWhileAnOlderSenderWaitsInTheWindow) {
    testing::TestRelay relay;
    testing::TempDir files;
    testing::EventRecorder events;
    const PairCode code = generate_pair_code();
    auto receiver = SecureSession::create(relay.url(), code, "Bob", events.sink(), "", "",
                                          testing::fast_session_timings());
    receiver->start();
    testing::ScriptedPeer sender(relay.url(), code);
    sender.pair_from_mailbox();
    sender.post_hello();
    ASSERT_TRUE(events.wait_for("ready"));
    sender.post_intro({"file_chunk_ack", "file_decline", "streaming_files"});
    std::string content(static_cast<std::size_t>(40 * MiB), '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 13 + i / 65536);
    // Slow enough that the rest of the download, however many fetches go at once, is still
    // under way when the fetches start failing.
    relay->add_fault({"GET", "/chunks/", 0, 100ms});
    std::atomic<bool> sent{false};
    std::thread sending([&] {
        try {
            sender.send_file("wide.bin", content, true);
            sent = true;
        } catch (const std::exception&) {
        }
    });
    const auto offered = events.wait_for("file_offer", {}, 10s);
    ASSERT_TRUE(offered);
    const nlohmann::json offer = offered->payload.at("offer");
    const std::string id = offer.at("file_id").get<std::string>();
    receiver->download_offer(offer, files.path());
    ASSERT_TRUE(events.wait_for_text("transfer", "Downloaded wide.bin: 10%", 10s));
    relay->clear_faults();
    relay->add_fault({"GET", "/chunks/", 500, 0ms, -1});
    const auto ended = [&](const RecordedEvent& event) {
        return event.payload.value("id", std::string()) == id &&
               (event.type == "error" || event.type == "received");
    };
    const auto failed = events.wait_for("", ended, 20s);
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->type, "error");
    EXPECT_NE(failed->text().find("Relay error 500"), std::string::npos) << failed->text();
    EXPECT_EQ(failed->payload.at("resumable"), true);
    // The sender has not finished: it cannot get past the window without acknowledgements.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(sent);

    relay->clear_faults();
    receiver->download_offer(offer, files.path());
    ASSERT_TRUE(events.wait_for_count("", 2, ended, 30s));
    EXPECT_EQ(events.matching("", ended).at(1).type, "received");
    sending.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(testing::file_sha256(files.path() / "wide.bin"),
              hex_encode(sha256(as_bytes(content))));
    EXPECT_TRUE(testing::stop_and_release(receiver));
}

// A relay restarted on the same port with its store in memory has lost every chunk: neither side
// may wait for them past the receiver's chunk wait, the receiver keeps its partial file to
// resume, and nothing reports success.
class RelayLosesChunks : public RelayPair, public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        options_.first_seq = 0;  // as a real relay runs, so a new store numbers above the old one
        start_relay(nullptr);
        SessionTimings timings = testing::fast_session_timings();
        timings.chunk_wait_timeout_seconds = 2.0;
        pair(streaming(), timings);
    }
    void TearDown() override { stop_all(); }

    bool streaming() const { return GetParam(); }
    void restart_relay_empty() {
        relay_->stop();
        start_relay(nullptr);
    }
};

TEST_P(RelayLosesChunks, BothSidesEndWithErrorsAndNothingReportsSuccess) {
    const fs::path source = outbox() / "lost.bin";
    // Streaming: more chunks than the relay window by far, so the sender, however many chunks
    // the receiver fetches at once, is still waiting to upload when the chunks are lost.
    testing::write_pattern_file(source, (streaming() ? 80 : 12) * MiB + 1);
    sender_->send_file(source);
    const nlohmann::json offer = wait_for_offer(0);
    ASSERT_EQ(offer.contains("streaming"), streaming());
    const std::string id = offer.at("file_id").get<std::string>();
    slow_down("GET");
    receiver_->download_offer(offer, inbox());
    ASSERT_TRUE(receiver_events_.wait_for("transfer", stored_at_least(2 * MiB), 10s));
    if (streaming()) {
        ASSERT_TRUE(sender_events_.wait_for_text(
            "log", "Waiting for receiver cleanup before uploading more chunks to the relay.", 10s));
        // The receiver takes no more chunks from here, so no acknowledgement opens the window
        // again: the restart finds the sender waiting to upload, not in the middle of an upload.
        relay_->clear_faults();
        relay_->add_fault({"GET", "/chunks/", 0, 60s});
        std::this_thread::sleep_for(500ms);
    } else {
        ASSERT_EQ(outcome(sender_events_, id).text(), "Sent lost.bin.");
    }
    restart_relay_empty();

    if (streaming()) {
        // Whichever side gives up first tells the other, which ends with its reason; the sender
        // has gone then, so nothing is left to resume.
        const RecordedEvent receive_failed = outcome(receiver_events_, id);
        const RecordedEvent send_failed = outcome(sender_events_, id);
        ASSERT_EQ(receive_failed.type, "error") << receive_failed.text();
        ASSERT_EQ(send_failed.type, "error") << send_failed.text();
        const bool sender_first =
            receive_failed.text().rfind("File download failed: The sender reported: ", 0) == 0;
        if (sender_first) {
            EXPECT_NE(receive_failed.text().find("can be retried"), std::string::npos);
            EXPECT_NE(send_failed.text().find("can be retried"), std::string::npos);
        } else {
            EXPECT_EQ(
                receive_failed.text().rfind("File download failed: Could not download chunk ", 0),
                0u)
                << receive_failed.text();
            EXPECT_EQ(send_failed.text().rfind(
                          "File send failed: The receiver reported: Could not download chunk ", 0),
                      0u)
                << send_failed.text();
        }
        EXPECT_EQ(receive_failed.payload.at("resumable"), false);
        EXPECT_EQ(testing::folder_entries(inbox()), std::vector<std::string>{});
    } else {
        expect_kept_partial(outcome(receiver_events_, id), id, "lost.bin");
    }
    // Nothing reports success afterwards either.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(receiver_events_.count("", ended(id)), 1u);
    EXPECT_EQ(sender_events_.count("", ended(id)), 1u);
    EXPECT_EQ(receiver_events_.count("received"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayLosesChunks, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Streaming" : "Legacy"; });

// A relay process that restarts loses its in-memory store; the paired sessions keep asking for
// seq numbers above the last they saw, so the new store must number above them.
TEST(RelayRestartWithoutStore, PairedSessionsHearEachOtherAgain) {
    relay::ServerOptions options = testing::test_relay_options();
    options.first_seq = 0;  // as a real relay runs
    auto relay_server = std::make_unique<relay::RelayServer>(options);
    relay_server->start();
    options.port = relay_server->port();

    const PairCode code = generate_pair_code();
    testing::EventRecorder alice_events;
    testing::EventRecorder bob_events;
    auto alice = SecureSession::create(relay_server->url(), code, "Alice", alice_events.sink(), "",
                                       "", testing::fast_session_timings());
    auto bob = SecureSession::create(relay_server->url(), code, "Bob", bob_events.sink(), "", "",
                                     testing::fast_session_timings());
    alice->start();
    bob->start();
    ASSERT_TRUE(bob_events.wait_for("peer", {}, 10s));
    alice->send_chat("before");
    ASSERT_TRUE(bob_events.wait_for("chat", {}, 10s));

    relay_server->stop();
    relay_server = std::make_unique<relay::RelayServer>(options);
    relay_server->start();
    alice->send_chat("after the restart");
    EXPECT_TRUE(bob_events.wait_for(
        "chat",
        [](const RecordedEvent& event) {
            return event.payload.at("message").value("text", "") == "after the restart";
        },
        20s));
    testing::stop_and_release(alice);
    testing::stop_and_release(bob);
}

}  // namespace
}  // namespace velorin
