// SPDX-License-Identifier: Apache-2.0
// A session against a hand-driven peer: what each kind of sealed payload does, in what order.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/event_recorder.hpp"
#include "support/relay_fixture.hpp"
#include "support/scripted_peer.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "velorin/common/encoding.hpp"
#include "velorin/net/http.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::RecordedEvent;

nlohmann::json intro(const nlohmann::json& capabilities) {
    nlohmann::json payload = {{"display_name", "Scripted"}, {"client_id", "X"}, {"sent_at", 1.5}};
    if (!capabilities.is_discarded())
        payload["capabilities"] = capabilities;
    return payload;
}

const nlohmann::json ALL_CAPABILITIES = {"file_chunk_ack", "file_decline", "streaming_files"};
// What our own intro announces: the streaming capabilities, hearing cancels, folder paths and
// presence, and batched chunk acknowledgements.
const nlohmann::json OUR_CAPABILITIES = {"chunk_acks_v1",  "file_cancel_v1",  "file_chunk_ack",
                                         "file_decline",   "folder_paths_v1", "presence_v1",
                                         "streaming_files"};

class SessionMessaging : public ::testing::Test {
  protected:
    testing::TestRelay relay_;
    PairCode code_ = generate_pair_code();
    EventRecorder events_;
    std::shared_ptr<SecureSession> session_ = SecureSession::create(
        relay_.url(), code_, "Alice", events_.sink(), "", "", testing::fast_session_timings());
    testing::ScriptedPeer peer_{relay_.url(), code_};

    void TearDown() override {
        EXPECT_TRUE(testing::stop_and_release(session_));
        http_close_idle_connections();  // the relay's stop waits for idle clients
    }

    void pair() {
        session_->start();
        peer_.pair_from_mailbox();
        peer_.post_hello();
        ASSERT_TRUE(events_.wait_for("ready"));
    }

    // Posts a chat after whatever came before and waits for it: everything earlier in the
    // mailbox has then been handled.
    void sync(const std::string& marker = "sync") {
        peer_.post_secure("chat", {{"text", marker}});
        ASSERT_TRUE(events_.wait_for("chat", [&](const RecordedEvent& e) {
            return e.payload.at("message").value("text", "") == marker;
        }));
    }
};

TEST_F(SessionMessaging, TheIntroIsSealedWithEveryMemberAndStreamingCapabilities) {
    pair();
    const std::vector<nlohmann::json> opened = peer_.wait_for_opened_from_partner(1);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].at("kind"), "intro");
    const nlohmann::json& data = opened[0].at("payload");
    EXPECT_EQ(data.at("display_name"), "Alice");
    EXPECT_EQ(data.at("client_id"), session_->client_id);
    EXPECT_EQ(data.at("app_version"), APP_VERSION);
    EXPECT_EQ(data.at("capabilities"), OUR_CAPABILITIES);
    EXPECT_TRUE(data.at("sent_at").is_number_float());
    EXPECT_EQ(data.size(), 5u);
}

TEST_F(SessionMessaging, EnvelopesBeforeTheHelloAreHandledAfterTheIntroInOrder) {
    session_->start();
    peer_.pair_from_mailbox();
    for (const char* text : {"first", "second", "third"})
        peer_.post_secure("chat", {{"text", text}});
    std::this_thread::sleep_for(150ms);  // several cycles in which they can only be queued
    EXPECT_EQ(events_.count("chat"), 0u);

    peer_.post_hello();
    ASSERT_TRUE(events_.wait_for_count("chat", 3));
    std::vector<std::string> texts;
    for (const RecordedEvent& chat : events_.matching("chat"))
        texts.push_back(chat.payload.at("message").at("text").get<std::string>());
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_LT(events_.index_of("ready"), events_.index_of("chat"));
    ASSERT_FALSE(peer_.opened_from_partner().empty()) << "intro posted";
}

// The peer reposts its hello until it has ours, and a relay can post it again at will: the keys
// and the intro stand.
TEST_F(SessionMessaging, ARepeatedHelloFromThePeerChangesNothing) {
    pair();
    peer_.post_hello();
    peer_.post_hello();
    peer_.post_secure("chat", {{"text", "after the hellos"}});
    ASSERT_TRUE(events_.wait_for("chat"));
    EXPECT_EQ(events_.count("ready"), 1u);
    EXPECT_EQ(peer_.opened_from_partner().size(), 1u) << "one intro";
    EXPECT_EQ(events_.count("error"), 0u);
}

// The peer stops sending hellos once it has keys, so no further hello would bring the intro.
TEST_F(SessionMessaging, AnIntroWhosePostFailedIsSentOnALaterCycle) {
    SessionTimings timings = testing::fast_session_timings();
    timings.hello_repost_seconds = 3600;  // no reposted hello takes one of the faults below
    session_ = SecureSession::create(relay_.url(), code_, "Alice", events_.sink(), "", "", timings);
    session_->start();
    peer_.pair_from_mailbox();
    // The next two message posts: the peer's hello goes through, the session's intro fails.
    relay_->add_fault({"POST", "/messages", 0, 0ms, 1});
    relay_->add_fault({"POST", "/messages", 503, 0ms, 1});
    peer_.post_hello();
    ASSERT_TRUE(events_.wait_for("error"));
    EXPECT_EQ(events_.texts("error").front().rfind("Relay error 503: ", 0), 0u);

    const std::vector<nlohmann::json> opened = peer_.wait_for_opened_from_partner(1);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].at("kind"), "intro");
    EXPECT_EQ(opened[0].at("payload").at("display_name"), "Alice");
    EXPECT_EQ(opened[0].at("payload").at("capabilities"), OUR_CAPABILITIES);
    sync();
    EXPECT_EQ(peer_.opened_from_partner().size(), 1u) << "sent once it went through";
    EXPECT_EQ(events_.count("error"), 1u);
    EXPECT_EQ(events_.count("ready"), 1u);
}

TEST_F(SessionMessaging, IntroNamesAndCapabilities) {
    pair();
    peer_.post_secure("intro", intro(ALL_CAPABILITIES));
    ASSERT_TRUE(events_.wait_for_text("peer", "Peer identified as Scripted."));
    EXPECT_TRUE(session_->peer_supports_streaming());

    // More than the three still streams; two of them do not.
    peer_.post_secure("intro", intro({"streaming_files", "file_decline", "file_chunk_ack", "x"}));
    sync("more");
    EXPECT_TRUE(session_->peer_supports_streaming());
    peer_.post_secure("intro", intro({"file_chunk_ack", "streaming_files"}));
    sync("two");
    EXPECT_FALSE(session_->peer_supports_streaming());

    // Null or a non-array leaves the set; a missing member empties it.
    peer_.post_secure("intro", intro(ALL_CAPABILITIES));
    peer_.post_secure("intro", intro(nullptr));
    peer_.post_secure("intro", intro("streaming_files"));
    sync("kept");
    EXPECT_TRUE(session_->peer_supports_streaming());
    peer_.post_secure("intro", intro(nlohmann::json(nlohmann::json::value_t::discarded)));
    sync("emptied");
    EXPECT_TRUE(session_->peer_capabilities().empty());

    // Without a usable display name the peer is named by its client ID.
    peer_.post_secure("intro", {{"display_name", ""}});
    EXPECT_TRUE(events_.wait_for_text("peer", "Peer identified as " + peer_.client_id + "."));
    EXPECT_EQ(events_.count("error"), 0u);
}

TEST_F(SessionMessaging, OffersAcknowledgementsAndDeclinesReachTheirHandlers) {
    pair();
    const nlohmann::json offer = {{"file_id", "F1"}, {"filename", "a.txt"}, {"size", 3}};
    peer_.post_secure("file_offer", offer);
    const auto offered = events_.wait_for("file_offer");
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->payload, (nlohmann::json{{"offer", offer}}));

    // Acknowledgements: "3" counts as 3; missing, negative or non-numeric ones and those without
    // a file ID are dropped. 31 of 32 uploads acknowledged would let the window pass.
    const TransferRun upload = session_->begin_transfer_run("F1");
    session_->start_chunk_ack_tracking("F1");
    peer_.post_secure("file_chunk_ack", {{"file_id", "F1"}, {"index", "3"}});
    for (const nlohmann::json& bad :
         {nlohmann::json{{"file_id", "F1"}}, nlohmann::json{{"file_id", "F1"}, {"index", -1}},
          nlohmann::json{{"file_id", "F1"}, {"index", "two"}}, nlohmann::json{{"index", 4}}})
        peer_.post_secure("file_chunk_ack", bad);
    sync();
    std::vector<std::int64_t> uploaded = {3, 4, 100};
    for (std::int64_t i = 10; i < 39; ++i)
        uploaded.push_back(i);  // 32 uploaded, only chunk 3 acknowledged
    session_->wait_for_relay_window(upload, uploaded);
    uploaded.push_back(2);
    session_->cancel_transfer("F1");
    EXPECT_THROW(session_->wait_for_relay_window(upload, uploaded), TransferCancelled);
    session_->end_transfer_run(upload);

    // A decline cancels the send and says so; one without a file ID does nothing.
    const std::size_t logs_before = events_.count("log");
    const TransferRun declined = session_->begin_transfer_run("F2");
    peer_.post_secure("file_declined", {{"filename", "a.txt"}});
    peer_.post_secure("file_declined", {{"file_id", "F2"}, {"filename", "b.txt"}});
    sync("declined");
    std::vector<std::string> logs = events_.texts("log");
    logs.erase(logs.begin(), logs.begin() + static_cast<long>(logs_before));
    EXPECT_EQ(logs, (std::vector<std::string>{"Cancel requested for the selected transfer.",
                                              "Peer declined a file transfer."}));
    EXPECT_THROW(session_->raise_if_cancelled(declined), TransferCancelled);
}

// The peer's intro decides whether a cancel is told: one that announces only the streaming
// capabilities never receives the message; a download it cannot hear of keeps its partial file.
TEST_F(SessionMessaging, ACancelIsToldOnlyToAPeerThatAnnouncedItHearsThem) {
    pair();
    testing::TempDir inbox;
    struct Case {
        std::string file_id;
        nlohmann::json capabilities;
        bool told;
    };
    nlohmann::json with_cancel = ALL_CAPABILITIES;
    with_cancel.push_back("file_cancel_v1");
    for (const Case& c :
         {Case{new_file_id(), ALL_CAPABILITIES, false}, Case{new_file_id(), with_cancel, true}}) {
        peer_.post_secure("intro", intro(c.capabilities));
        sync(c.file_id);
        const nlohmann::json offer = {
            {"file_id", c.file_id},
            {"filename", "a.bin"},
            {"size", 3},
            {"chunks", 1},
            {"streaming", true},
            {"sha256", std::string(64, '0')},
            {"salt", b64e(Bytes(16, 1))},
        };
        session_->download_offer(offer, inbox.path());
        // The waiting line names its transfer.
        ASSERT_TRUE(events_.wait_for("log",
                                     [&](const RecordedEvent& e) {
                                         return e.text() == "Waiting for chunk 1/1 to arrive." &&
                                                e.payload.value("id", "") == c.file_id;
                                     }))
            << [&] {
                   std::string all;
                   for (const RecordedEvent& e : events_.events())
                       all += e.type + ": " + e.payload.dump() + "\n";
                   return all;
               }();
        session_->cancel_transfer(c.file_id);
        const auto cancelled = events_.wait_for(
            "cancelled", [&](const RecordedEvent& e) { return e.payload.at("id") == c.file_id; });
        ASSERT_TRUE(cancelled);
        EXPECT_EQ(cancelled->payload.at("retryable"), !c.told) << c.file_id;

        std::this_thread::sleep_for(200ms);
        std::vector<nlohmann::json> notices;
        for (const nlohmann::json& opened : peer_.opened_from_partner()) {
            if (opened.at("kind") == "file_cancelled")
                notices.push_back(opened.at("payload"));
        }
        ASSERT_EQ(notices.size(), c.told ? 1u : 0u) << c.file_id;
        if (c.told) {
            EXPECT_EQ(notices[0].at("file_id"), c.file_id);
            EXPECT_TRUE(notices[0].at("sent_at").is_number());
        }
    }
}

TEST_F(SessionMessaging, OddEnvelopesGiveTheirEventsAndPollingGoesOn) {
    pair();
    peer_.post_sealed({{"kind", "mystery"}, {"payload", nlohmann::json::object()}});
    peer_.post_sealed({{"payload", nlohmann::json::object()}});
    peer_.post_sealed({{"kind", 7}});
    peer_.post_sealed({{"kind", "chat"}, {"payload", "not an object"}});
    nlohmann::ordered_json broken =
        encrypt_control(peer_.keys().control_key, code_.session_id, peer_.client_id,
                        {{"kind", "chat"}, {"payload", nlohmann::json::object()}});
    broken["ciphertext"] = "AAAA" + broken["ciphertext"].get<std::string>().substr(4);
    peer_.post_raw(broken);
    sync("after");

    const std::vector<std::string> logs = events_.texts("log");
    const std::vector<std::string> tail(logs.end() - 3, logs.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Received unknown secure message: mystery",
                                              "Received unknown secure message: ",
                                              "Received unknown secure message: 7"}));
    const auto chats = events_.matching("chat");
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0].payload.at("message"), nlohmann::json::object());
    EXPECT_EQ(events_.texts("error"),
              (std::vector<std::string>{
                  "Could not decrypt a peer message: Could not decrypt secure message."}));
}

TEST_F(SessionMessaging, AnIntroThatArrivesDuringTheWaitDecidesTheMode) {
    pair();
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        peer_.post_secure("intro", intro(ALL_CAPABILITIES));
    });
    // The session's own wait is a fraction of a second in tests; the intro lands within it.
    const bool streaming = session_->peer_supports_streaming();
    late.join();
    EXPECT_TRUE(streaming);
}

}  // namespace
}  // namespace velorin
