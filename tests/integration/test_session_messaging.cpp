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
#include "velorin/http.hpp"
#include "velorin/session.hpp"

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

const nlohmann::json ALL_CAPABILITIES = {"file_chunk_ack", "file_decline", "folder_paths_v1",
                                         "streaming_files"};

class SessionMessaging : public ::testing::Test {
  protected:
    testing::TestRelay relay;
    PairCode code = generate_pair_code();
    EventRecorder events;
    std::shared_ptr<SecureSession> session = SecureSession::create(
        relay.url(), code, "Alice", events.sink(), "", "", testing::fast_session_timings());
    testing::ScriptedPeer peer{relay.url(), code};

    void TearDown() override {
        EXPECT_TRUE(testing::stop_and_release(session));
        http_close_thread_connections();  // the relay's stop waits for idle clients
    }

    void pair() {
        session->start();
        peer.pair_from_mailbox();
        peer.post_hello();
        ASSERT_TRUE(events.wait_for("ready"));
    }

    // Posts a chat after whatever came before and waits for it: everything earlier in the
    // mailbox has then been handled.
    void sync(const std::string& marker = "sync") {
        peer.post_secure("chat", {{"text", marker}});
        ASSERT_TRUE(events.wait_for("chat", [&](const RecordedEvent& e) {
            return e.payload.at("message").value("text", "") == marker;
        }));
    }
};

TEST_F(SessionMessaging, TheIntroIsSealedWithEveryMemberAndStreamingCapabilities) {
    pair();
    std::vector<nlohmann::json> opened;
    for (int i = 0; i < 100 && opened.empty(); ++i) {
        opened = peer.opened_from_partner();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].at("kind"), "intro");
    const nlohmann::json& data = opened[0].at("payload");
    EXPECT_EQ(data.at("display_name"), "Alice");
    EXPECT_EQ(data.at("client_id"), session->client_id);
    EXPECT_EQ(data.at("app_version"), APP_VERSION);
    EXPECT_EQ(data.at("capabilities"), ALL_CAPABILITIES);
    EXPECT_TRUE(data.at("sent_at").is_number_float());
    EXPECT_EQ(data.size(), 5u);
}

TEST_F(SessionMessaging, EnvelopesBeforeTheHelloAreHandledAfterTheIntroInOrder) {
    session->start();
    peer.pair_from_mailbox();
    for (const char* text : {"first", "second", "third"})
        peer.post_secure("chat", {{"text", text}});
    std::this_thread::sleep_for(150ms);  // several cycles in which they can only be queued
    EXPECT_EQ(events.count("chat"), 0u);

    peer.post_hello();
    ASSERT_TRUE(events.wait_for_count("chat", 3));
    std::vector<std::string> texts;
    for (const RecordedEvent& chat : events.matching("chat"))
        texts.push_back(chat.payload.at("message").at("text").get<std::string>());
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_LT(events.index_of("ready"), events.index_of("chat"));
    ASSERT_FALSE(peer.opened_from_partner().empty()) << "intro posted";
}

TEST_F(SessionMessaging, ARepeatedHelloFromThePeerGivesASecondReadyAndIntro) {
    pair();
    peer.post_hello();
    ASSERT_TRUE(events.wait_for_count("ready", 2));
    const auto readies = events.matching("ready");
    EXPECT_EQ(readies[0].payload, readies[1].payload);
    std::size_t intros = 0;
    for (int i = 0; i < 100 && intros < 2; ++i) {
        intros = peer.opened_from_partner().size();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(intros, 2u);
    EXPECT_EQ(events.count("error"), 0u);
}

TEST_F(SessionMessaging, IntroNamesAndCapabilities) {
    pair();
    peer.post_secure("intro", intro(ALL_CAPABILITIES));
    ASSERT_TRUE(events.wait_for_text("peer", "Peer identified as Scripted."));
    EXPECT_TRUE(session->_peer_supports_streaming());

    // More than the three still streams; two of them do not.
    peer.post_secure("intro", intro({"streaming_files", "file_decline", "file_chunk_ack", "x"}));
    sync("more");
    EXPECT_TRUE(session->_peer_supports_streaming());
    peer.post_secure("intro", intro({"file_chunk_ack", "streaming_files"}));
    sync("two");
    EXPECT_FALSE(session->_peer_supports_streaming());

    // Null or a non-array leaves the set; a missing member empties it.
    peer.post_secure("intro", intro(ALL_CAPABILITIES));
    peer.post_secure("intro", intro(nullptr));
    peer.post_secure("intro", intro("streaming_files"));
    sync("kept");
    EXPECT_TRUE(session->_peer_supports_streaming());
    peer.post_secure("intro", intro(nlohmann::json(nlohmann::json::value_t::discarded)));
    sync("emptied");
    EXPECT_TRUE(session->peer_capabilities().empty());

    // Without a usable display name the peer is named by its client ID.
    peer.post_secure("intro", {{"display_name", ""}});
    EXPECT_TRUE(events.wait_for_text("peer", "Peer identified as " + peer.client_id + "."));
    EXPECT_EQ(events.count("error"), 0u);
}

TEST_F(SessionMessaging, OffersAcknowledgementsAndDeclinesReachTheirHandlers) {
    pair();
    const nlohmann::json offer = {{"file_id", "F1"}, {"filename", "a.txt"}, {"size", 3}};
    peer.post_secure("file_offer", offer);
    const auto offered = events.wait_for("file_offer");
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->payload, (nlohmann::json{{"offer", offer}}));

    // Acknowledgements: "3" counts as 3; missing, negative or non-numeric ones and those without
    // a file ID are dropped. 31 of 32 uploads acknowledged would let the window pass.
    const TransferRun upload = session->_begin_transfer_run("F1");
    session->_start_chunk_ack_tracking("F1");
    peer.post_secure("file_chunk_ack", {{"file_id", "F1"}, {"index", "3"}});
    for (const nlohmann::json& bad :
         {nlohmann::json{{"file_id", "F1"}}, nlohmann::json{{"file_id", "F1"}, {"index", -1}},
          nlohmann::json{{"file_id", "F1"}, {"index", "two"}}, nlohmann::json{{"index", 4}}})
        peer.post_secure("file_chunk_ack", bad);
    sync();
    std::vector<std::int64_t> uploaded = {3, 4, 100};
    for (std::int64_t i = 10; i < 39; ++i)
        uploaded.push_back(i);  // 32 uploaded, only chunk 3 acknowledged
    session->_wait_for_relay_window(upload, uploaded);
    uploaded.push_back(2);
    session->cancel_transfer("F1");
    EXPECT_THROW(session->_wait_for_relay_window(upload, uploaded), TransferCancelled);
    session->_end_transfer_run(upload);

    // A decline cancels the send and says so; one without a file ID does nothing.
    const std::size_t logs_before = events.count("log");
    const TransferRun declined = session->_begin_transfer_run("F2");
    peer.post_secure("file_declined", {{"filename", "a.txt"}});
    peer.post_secure("file_declined", {{"file_id", "F2"}, {"filename", "b.txt"}});
    sync("declined");
    std::vector<std::string> logs = events.texts("log");
    logs.erase(logs.begin(), logs.begin() + static_cast<long>(logs_before));
    EXPECT_EQ(logs, (std::vector<std::string>{"Cancel requested for the selected transfer.",
                                              "Peer declined a file transfer."}));
    EXPECT_THROW(session->_raise_if_cancelled(declined), TransferCancelled);
}

TEST_F(SessionMessaging, OddEnvelopesGiveTheirEventsAndPollingGoesOn) {
    pair();
    peer.post_sealed({{"kind", "mystery"}, {"payload", nlohmann::json::object()}});
    peer.post_sealed({{"payload", nlohmann::json::object()}});
    peer.post_sealed({{"kind", 7}});
    peer.post_sealed({{"kind", "chat"}, {"payload", "not an object"}});
    nlohmann::ordered_json broken =
        encrypt_control(peer.keys().control_key, code.session_id, peer.client_id,
                        {{"kind", "chat"}, {"payload", nlohmann::json::object()}});
    broken["ciphertext"] = "AAAA" + broken["ciphertext"].get<std::string>().substr(4);
    peer.post_raw(broken);
    sync("after");

    const std::vector<std::string> logs = events.texts("log");
    const std::vector<std::string> tail(logs.end() - 3, logs.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Received unknown secure message: mystery",
                                              "Received unknown secure message: ",
                                              "Received unknown secure message: 7"}));
    const auto chats = events.matching("chat");
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0].payload.at("message"), nlohmann::json::object());
    EXPECT_EQ(events.texts("error"),
              (std::vector<std::string>{
                  "Could not decrypt a peer message: Could not decrypt secure message."}));
}

TEST_F(SessionMessaging, AnIntroThatArrivesDuringTheWaitDecidesTheMode) {
    pair();
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        peer.post_secure("intro", intro(ALL_CAPABILITIES));
    });
    // The session's own wait is a fraction of a second in tests; the intro lands within it.
    const bool streaming = session->_peer_supports_streaming();
    late.join();
    EXPECT_TRUE(streaming);
}

}  // namespace
}  // namespace velorin
