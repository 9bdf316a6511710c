// SPDX-License-Identifier: Apache-2.0
// Peers that leave and come back, through the in-process relay: leaving told, silence noticed,
// a returning client taken with new keys, chats acknowledged, transfers that end or wait, and
// peers of earlier versions that see none of it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/event_recorder.hpp"
#include "support/relay_fixture.hpp"
#include "support/scripted_peer.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/transfer_pair.hpp"
#include "velorin/common/encoding.hpp"
#include "velorin/net/http.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::has_text;
using testing::RecordedEvent;
namespace fs = std::filesystem;

const std::string ANOTHER_PEER = "Another peer tried to join this code and was ignored.";
// The streaming capabilities, and presence.
const nlohmann::json PRESENCE_PEER = {"file_chunk_ack", "file_decline", "presence_v1",
                                      "streaming_files"};
const nlohmann::json OLDER_PEER = {"file_chunk_ack", "file_decline", "streaming_files"};

// Heartbeats five times a second, offline after 0.6 s of silence.
SessionTimings presence_timings() {
    SessionTimings timings = testing::fast_session_timings();
    timings.heartbeat_seconds = 0.2;
    timings.peer_silence_seconds = 0.6;
    return timings;
}

EventRecorder::Predicate with_id(std::string id) {
    return [id = std::move(id)](const RecordedEvent& event) {
        return event.payload.value("id", "") == id;
    };
}

std::string sent_chat_id(const EventRecorder& events, const std::string& text) {
    const auto sent = events.wait_for("chat_sent", testing::has_chat_text(text));
    return sent ? sent->payload.at("message").at("id").get<std::string>() : "";
}

std::multiset<std::string> kinds(const std::vector<nlohmann::json>& opened) {
    std::multiset<std::string> result;
    for (const nlohmann::json& envelope : opened)
        result.insert(envelope.value("kind", ""));
    return result;
}

class SessionPresence : public ::testing::Test {
  protected:
    // A returning client must not take the earlier one's hello for its peer's: the mailbox
    // still holds it, and a session starting within the stale grace of it would pair with a
    // client that is gone (the same happens to a window reopened within five seconds of its
    // first start).
    static void wait_out_stale_grace(std::chrono::steady_clock::time_point started) {
        std::this_thread::sleep_until(
            started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(STALE_MESSAGE_GRACE_SECONDS + 0.3)));
    }

    testing::TestRelay relay_;
    PairCode code_ = generate_pair_code();
    std::vector<std::shared_ptr<SecureSession>> sessions_;

    void TearDown() override {
        for (auto& session : sessions_)
            EXPECT_TRUE(testing::stop_and_release(session));
        http_close_idle_connections();  // the relay's stop waits for idle clients
    }

    std::shared_ptr<SecureSession> start(const std::string& name, EventRecorder& events,
                                         SessionTimings timings = presence_timings()) {
        sessions_.push_back(
            SecureSession::create(relay_.url(), code_, name, events.sink(), "", "", timings));
        sessions_.back()->start();
        return sessions_.back();
    }

    // The session paired with a hand-driven peer whose intro announces `capabilities`.
    std::shared_ptr<SecureSession> pair_with(testing::ScriptedPeer& peer, EventRecorder& events,
                                             const nlohmann::json& capabilities,
                                             SessionTimings timings = presence_timings()) {
        std::shared_ptr<SecureSession> session = start("Alice", events, timings);
        peer.pair_from_mailbox();
        peer.post_hello();
        EXPECT_TRUE(events.wait_for("ready"));
        peer.post_secure("intro", {{"display_name", "Sam"}, {"capabilities", capabilities}});
        EXPECT_TRUE(events.wait_for("peer"));
        return session;
    }
};

TEST_F(SessionPresence, ALeaveIsToldAndTheReturningClientIsTakenWithNewKeys) {
    EventRecorder alice_events, bob_events, back_events;
    const auto started = std::chrono::steady_clock::now();
    auto alice = start("Alice", alice_events);
    auto bob = start("Bob", bob_events);
    ASSERT_TRUE(alice_events.wait_for("peer") && bob_events.wait_for("peer"));
    const std::string first = bob->keys()->fingerprint;

    // Delivered, and only after it was shown as sent.
    alice->send_chat("hello Bob");
    const std::string id = sent_chat_id(alice_events, "hello Bob");
    const auto delivered = alice_events.wait_for("chat_delivered", with_id(id));
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->text(), "Delivered: hello Bob");
    EXPECT_TRUE(delivered->payload.at("delivered_at").is_number());
    EXPECT_LT(alice_events.index_of("chat_sent"), alice_events.index_of("chat_delivered"));

    const auto leaving = std::chrono::steady_clock::now();
    alice->leave();
    EXPECT_LT(std::chrono::steady_clock::now() - leaving, 1500ms) << "leaving waits a second";
    const auto left = bob_events.wait_for("peer_left");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->payload, (nlohmann::json{{"text", "Alice left."}, {"name", "Alice"}}));
    EXPECT_EQ(bob->peer_state(), PeerState::left);
    // Sealed for a session that is gone, it would never be read.
    bob->send_chat("are you there, Alice?");
    EXPECT_TRUE(bob_events.wait_for_text("error", "Message send failed: Alice left."));

    // The window opened again: a new client ID under the same code.
    wait_out_stale_grace(started);
    auto returned = start("Alice", back_events);
    const auto back = bob_events.wait_for("peer_back", {}, 3s);
    ASSERT_TRUE(back);
    const auto ready = back_events.wait_for("ready");
    ASSERT_TRUE(ready);
    const std::string second = ready->payload.at("fingerprint").get<std::string>();
    EXPECT_NE(second, first);
    EXPECT_EQ(back->payload, (nlohmann::json{{"text", "Alice is back. The fingerprint changed to " +
                                                          second + ": compare it again."},
                                             {"name", "Alice"},
                                             {"fingerprint", second},
                                             {"rejoined", true}}));
    EXPECT_EQ(bob->keys()->fingerprint, second);
    ASSERT_TRUE(bob_events.wait_for_count("peer", 2));
    EXPECT_EQ(bob->peer_state(), PeerState::here);

    bob->send_chat("welcome back");
    EXPECT_TRUE(back_events.wait_for("chat", testing::has_chat_text("welcome back")));
    returned->send_chat("thanks");
    EXPECT_TRUE(bob_events.wait_for("chat", testing::has_chat_text("thanks")));
    EXPECT_TRUE(back_events.wait_for("chat_delivered"));
    // What the earlier Alice left within the stale grace (her leave) is not a peer's message
    // that failed to open.
    EXPECT_EQ(back_events.count("error"), 0u) << back_events.texts("error").front();
    EXPECT_EQ(bob_events.count("error"), 1u);
    EXPECT_EQ(bob_events.count("peer_offline"), 0u);
    EXPECT_EQ(bob_events.count("log", has_text(ANOTHER_PEER)), 0u);
}

TEST_F(SessionPresence, SilenceMeansOfflineAndANewcomerIsTakenOnlyThen) {
    EventRecorder events;
    testing::ScriptedPeer peer(relay_.url(), code_);
    auto session = pair_with(peer, events, PRESENCE_PEER);

    // While the peer is heard, another client with the code is ignored, once.
    testing::ScriptedPeer newcomer(relay_.url(), code_);
    const auto keep_talking = [&](std::chrono::milliseconds how_long) {
        for (auto end = std::chrono::steady_clock::now() + how_long;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms))
            peer.post_secure("heartbeat", {{"sent_at", 1.0}});
    };
    newcomer.post_hello();
    keep_talking(500ms);
    newcomer.post_hello();
    keep_talking(500ms);
    EXPECT_EQ(events.count("log", has_text(ANOTHER_PEER)), 1u);
    EXPECT_EQ(events.count("peer_offline"), 0u);
    EXPECT_EQ(session->peer_state(), PeerState::here);
    // Its own heartbeats go on whenever nothing else went out.
    EXPECT_GE(kinds(peer.opened_from_partner()).count("heartbeat"), 2u);

    const auto offline = events.wait_for("peer_offline");
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->text(), "Sam seems to be offline.");
    // Heard again under its own client ID: back, with no new keys.
    const std::string fingerprint = session->keys()->fingerprint;
    peer.post_secure("heartbeat", {{"sent_at", 1.0}});
    const auto back = events.wait_for("peer_back");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->payload,
              (nlohmann::json{{"text", "Sam is back."}, {"name", "Sam"}, {"rejoined", false}}));
    EXPECT_EQ(session->keys()->fingerprint, fingerprint);

    // Silent again: now the newcomer's next hello is taken.
    ASSERT_TRUE(events.wait_for_count("peer_offline", 2));
    newcomer.post_hello();
    const auto rejoined = events.wait_for(
        "peer_back", [](const RecordedEvent& e) { return e.payload.value("rejoined", false); });
    ASSERT_TRUE(rejoined);
    newcomer.pair_from_mailbox();
    EXPECT_EQ(rejoined->payload.at("fingerprint"), newcomer.keys().fingerprint);
    // Its intro and chats travel under the new keys; the earlier peer's are not the peer's now.
    const auto intro = newcomer.wait_for_opened_from_partner(1);
    ASSERT_FALSE(intro.empty());
    EXPECT_EQ(intro.front().at("kind"), "intro");
    peer.post_secure("chat", {{"text", "from the earlier client"}});
    newcomer.post_secure("chat", {{"text", "from the newcomer"}});
    EXPECT_TRUE(events.wait_for("chat", testing::has_chat_text("from the newcomer")));
    EXPECT_EQ(events.count("chat"), 1u);
    EXPECT_EQ(events.count("error"), 0u);
}

TEST_F(SessionPresence, ChatsNotAcknowledgedBeforeThePeerWentSilentAreNotDelivered) {
    EventRecorder events;
    testing::ScriptedPeer peer(relay_.url(), code_);
    auto session = pair_with(peer, events, PRESENCE_PEER);

    // The peer's chats are acknowledged by their ID, on a thread of their own.
    peer.post_secure("chat", {{"id", "PEER-CHAT"}, {"text", "hi Alice"}});
    peer.post_secure("chat", {{"text", "a chat without an ID"}});
    ASSERT_TRUE(events.wait_for_count("chat", 2));
    std::vector<nlohmann::json> acks;
    for (int i = 0; i < 50 && acks.empty(); ++i) {
        for (const nlohmann::json& opened : peer.opened_from_partner()) {
            if (opened.at("kind") == "chat_ack")
                acks.push_back(opened.at("payload"));
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].at("id"), "PEER-CHAT");

    session->send_chat("are you there?");
    const std::string id = sent_chat_id(events, "are you there?");
    const auto undelivered = events.wait_for("chat_not_delivered", with_id(id));
    ASSERT_TRUE(undelivered);
    EXPECT_EQ(undelivered->text(), "Not delivered: are you there?");
    EXPECT_LT(events.index_of("peer_offline"), events.index_of("chat_not_delivered"));
    // Sent while it is offline: on the relay for when it wakes, not delivered until then.
    session->send_chat("later");
    const std::string later = sent_chat_id(events, "later");
    EXPECT_TRUE(events.wait_for("chat_not_delivered", with_id(later)));

    // It was only asleep: the acknowledgements come late, and count; a repeated one does not.
    for (const std::string& acknowledged : {id, later, id})
        peer.post_secure("chat_ack", {{"id", acknowledged}, {"sent_at", 1.0}});
    ASSERT_TRUE(events.wait_for_count("chat_delivered", 2));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events.count("chat_delivered"), 2u);
    EXPECT_EQ(events.count("chat_delivered", with_id(id)), 1u);
}

// A peer that announces no presence is sent nothing new, and this side shows nothing new about
// it: no heartbeat, no acknowledgement, no leave; it is never offline, and a newcomer is never
// taken in its place.
TEST_F(SessionPresence, APeerWithoutPresenceGetsNoNewMessageKind) {
    EventRecorder events;
    testing::ScriptedPeer peer(relay_.url(), code_);
    auto session = pair_with(peer, events, OLDER_PEER);
    peer.post_secure("chat", {{"id", "PEER-CHAT"}, {"text", "hi"}});
    session->send_chat("hello");
    ASSERT_TRUE(events.wait_for("chat") && events.wait_for("chat_sent"));
    std::this_thread::sleep_for(1500ms);  // seven heartbeat periods, two silence bounds
    EXPECT_EQ(session->peer_state(), PeerState::unknown);
    testing::ScriptedPeer newcomer(relay_.url(), code_);
    newcomer.post_hello();
    ASSERT_TRUE(events.wait_for_text("log", ANOTHER_PEER));
    session->leave();

    EXPECT_EQ(kinds(peer.opened_from_partner()), (std::multiset<std::string>{"intro", "chat"}));
    for (const char* type :
         {"peer_offline", "peer_left", "peer_back", "chat_delivered", "chat_not_delivered"})
        EXPECT_EQ(events.count(type), 0u) << type;
    EXPECT_EQ(events.count("ready"), 1u);
}

// The other way round: this session plays an older client next to a current one. The current
// one sends it nothing it would not know, and notices nothing about it.
TEST_F(SessionPresence, AnOlderClientSeesTodaysBehaviour) {
    EventRecorder current_events, older_events;
    SessionTimings older = presence_timings();
    older.announce_capabilities = false;
    auto current = start("Alice", current_events);
    auto older_session = start("Bob", older_events, older);
    ASSERT_TRUE(current_events.wait_for("peer") && older_events.wait_for("peer"));
    current->send_chat("one");
    older_session->send_chat("two");
    ASSERT_TRUE(older_events.wait_for("chat") && current_events.wait_for("chat"));
    std::this_thread::sleep_for(1000ms);
    current->leave();
    older_session->send_chat("still there?");
    ASSERT_TRUE(older_events.wait_for("chat_sent", testing::has_chat_text("still there?")));
    std::this_thread::sleep_for(300ms);

    for (const EventRecorder* events : {&current_events, &older_events}) {
        for (const char* type : {"peer_offline", "peer_left", "peer_back", "chat_delivered",
                                 "chat_not_delivered", "error"})
            EXPECT_EQ(events->count(type), 0u) << type;
        for (const std::string& line : events->texts("log"))
            EXPECT_EQ(line.find("Received unknown secure message"), std::string::npos) << line;
    }
}

// A download goes on with what is on the relay after its sender left; the chunk that never
// came ends it, and its partial file waits for the same file sent again. It holds more than the
// relay window: the new sender, told which chunks are here, skips them instead of waiting for
// acknowledgements that would never come.
TEST_F(SessionPresence, ADownloadWhoseSenderLeftResumesWhenTheFileIsSentAgain) {
    testing::TempDir files;
    const fs::path source = files.path() / "report.bin";
    const std::int64_t size = 40 * testing::MiB + 5;
    testing::write_pattern_file(source, size, 3);
    const fs::path inbox = files.path() / "in";
    EventRecorder alice_events, bob_events, back_events;
    const auto started = std::chrono::steady_clock::now();
    auto alice = start("Alice", alice_events);
    auto bob = start("Bob", bob_events);
    ASSERT_TRUE(alice_events.wait_for("peer") && bob_events.wait_for("peer"));

    // The sender's uploads are slow: it is more than a window in when it leaves.
    relay_->add_fault({"POST", "/chunks/", 0, 60ms, -1});
    alice->send_file(source);
    const auto offer = bob_events.wait_for("file_offer");
    ASSERT_TRUE(offer);
    const std::string file_id = offer->payload.at("offer").at("file_id").get<std::string>();
    bob->download_offer(offer->payload.at("offer"), inbox);
    ASSERT_TRUE(bob_events.wait_for(
        "transfer",
        [&](const RecordedEvent& e) {
            return e.payload.value("id", "") == file_id &&
                   e.payload.value("bytes_done", std::int64_t{0}) >=
                       static_cast<std::int64_t>(STREAMING_RELAY_WINDOW_CHUNKS + 2) * testing::MiB;
        },
        20s));
    alice->leave();
    const auto ended = bob_events.wait_for("cancelled", with_id(file_id), 10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->text(),
              "Stopped receiving report.bin: Alice left. What arrived is kept, and the download "
              "resumes from it when Alice sends the file again.");
    EXPECT_TRUE(ended->payload.at("peer_left").get<bool>());
    EXPECT_TRUE(ended->payload.at("retryable").get<bool>());
    EXPECT_EQ(bob_events.count("error", with_id(file_id)), 0u);
    const std::vector<std::string> kept = testing::folder_entries(inbox);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], "report.bin." + file_id + ".part");
    EXPECT_GT(fs::file_size(inbox / kept[0]), 0u);

    relay_->clear_faults();
    wait_out_stale_grace(started);
    auto returned = start("Alice", back_events);
    ASSERT_TRUE(bob_events.wait_for("peer_back", {}, 3s));
    ASSERT_TRUE(back_events.wait_for("peer"));
    returned->send_file(source);
    ASSERT_TRUE(bob_events.wait_for_count("file_offer", 2));
    const nlohmann::json again = bob_events.matching("file_offer").at(1).payload.at("offer");
    const std::string second_id = again.at("file_id").get<std::string>();
    ASSERT_NE(second_id, file_id);
    bob->download_offer(again, inbox);
    const auto received = bob_events.wait_for("received", with_id(second_id), 20s);
    ASSERT_TRUE(received);
    EXPECT_TRUE(bob_events.wait_for("transfer", [&](const RecordedEvent& e) {
        return e.payload.value("id", "") == second_id && e.text() == "Resuming report.bin.";
    }));
    EXPECT_EQ(testing::file_sha256(inbox / "report.bin"), testing::file_sha256(source));
    EXPECT_EQ(testing::folder_entries(inbox), (std::vector<std::string>{"report.bin"}));
    // What the new sender put up before it heard what was here goes again.
    EXPECT_TRUE(back_events.wait_for_text("transfer", "Sent report.bin."));
    EXPECT_TRUE(testing::eventually([&] { return relay_->stored_chunk_count() == 0; }));
}

// A send to a receiver that left ends at once, and what it put on the relay goes: no session
// could open it any more.
TEST_F(SessionPresence, ASendWhoseReceiverLeftEndsAndRemovesItsChunks) {
    testing::TempDir files;
    const fs::path source = files.path() / "big.bin";
    testing::write_pattern_file(source, 40 * testing::MiB, 5);
    EventRecorder alice_events, bob_events;
    auto alice = start("Alice", alice_events);
    auto bob = start("Bob", bob_events);
    ASSERT_TRUE(alice_events.wait_for("peer") && bob_events.wait_for("peer"));

    // The receiver takes chunks slowly, so the relay window holds the sender back.
    relay_->add_fault({"GET", "/chunks/", 0, 200ms, -1});
    alice->send_file(source);
    const auto offer = bob_events.wait_for("file_offer");
    ASSERT_TRUE(offer);
    const std::string file_id = offer->payload.at("offer").at("file_id").get<std::string>();
    bob->download_offer(offer->payload.at("offer"), files.path() / "in");
    ASSERT_TRUE(bob_events.wait_for("transfer", [&](const RecordedEvent& e) {
        return e.payload.value("id", "") == file_id && e.payload.value("bytes_done", 0) > 0;
    }));
    bob->leave();
    const auto ended = alice_events.wait_for("cancelled", with_id(file_id), 10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->text(), "Stopped sending big.bin: Bob left.");
    EXPECT_TRUE(ended->payload.at("peer_left").get<bool>());
    EXPECT_FALSE(ended->payload.at("by_peer").get<bool>());
    relay_->clear_faults();
    EXPECT_TRUE(testing::eventually([&] { return relay_->stored_chunk_count() == 0; }));
    EXPECT_EQ(alice_events.count("error"), 0u);
}

// While the peer is offline a transfer waits without bound, where it would otherwise give up
// after the chunk wait; it goes on once the peer is heard again.
TEST_F(SessionPresence, TransfersWaitWhileThePeerIsOffline) {
    SessionTimings timings = presence_timings();
    timings.chunk_wait_timeout_seconds = 1.2;
    testing::TempDir files;
    const auto offline_for = 3s;  // the silence bound and more than twice the chunk wait

    // Receiving: the sender offered two chunks and uploaded one, then went quiet.
    {
        EventRecorder events;
        testing::ScriptedPeer peer(relay_.url(), code_);
        auto session = pair_with(peer, events, PRESENCE_PEER, timings);
        const std::string content(CHUNK_SIZE + 100, 'r');
        const std::string file_id = new_file_id();
        const Bytes salt = new_file_salt();
        const SecureBytes key = derive_file_key(peer.keys().master_key, file_id, salt);
        const auto chunk = [&](std::int64_t index) {
            const std::string_view part = std::string_view(content).substr(
                static_cast<std::size_t>(index) * CHUNK_SIZE, index == 0 ? CHUNK_SIZE : 100);
            peer.relay.upload_chunk(
                code_.session_id, file_id, index,
                encrypt_chunk(key, code_.session_id, file_id, index, 2, as_bytes(part)));
        };
        const nlohmann::json offer = {{"file_id", file_id},
                                      {"filename", "slow.bin"},
                                      {"size", content.size()},
                                      {"chunks", 2},
                                      {"chunk_size", CHUNK_SIZE},
                                      {"salt", b64e(salt)},
                                      {"sha256", hex_encode(sha256(as_bytes(content)))},
                                      {"streaming", true}};
        peer.post_secure("file_offer", offer);
        chunk(0);
        session->download_offer(offer, files.path() / "in");
        ASSERT_TRUE(events.wait_for("peer_offline"));
        std::this_thread::sleep_for(offline_for);
        EXPECT_TRUE(events.wait_for("log", [&](const RecordedEvent& e) {
            return e.text() == "Paused: Sam seems to be offline." &&
                   e.payload.value("id", "") == file_id;
        }));
        EXPECT_EQ(events.count("error"), 0u) << events.texts("error").front();
        peer.post_secure("heartbeat", {{"sent_at", 1.0}});
        chunk(1);
        EXPECT_TRUE(events.wait_for("received", with_id(file_id))) << [&] {
            std::string all;
            for (const RecordedEvent& e : events.events())
                all += e.type + ": " + e.payload.dump() + "\n";
            return all;
        }();
        EXPECT_EQ(events.count("log", has_text("Paused: Sam seems to be offline.")), 1u);
        session.reset();
        EXPECT_TRUE(testing::stop_and_release(sessions_.back()));
    }

    // Sending: the receiver stopped taking chunks, so the relay window is full.
    code_ = generate_pair_code();
    EventRecorder events;
    testing::ScriptedPeer peer(relay_.url(), code_);
    auto session = pair_with(peer, events, PRESENCE_PEER, timings);
    const fs::path source = files.path() / "window.bin";
    testing::write_pattern_file(source, (STREAMING_RELAY_WINDOW_CHUNKS + 2) * testing::MiB, 9);
    session->send_file(source);
    const nlohmann::json offer = peer.wait_for_offer();
    ASSERT_TRUE(events.wait_for("peer_offline"));
    std::this_thread::sleep_for(offline_for);
    EXPECT_TRUE(events.wait_for_text("log", "Paused: Sam seems to be offline."));
    EXPECT_EQ(events.count("error"), 0u) << events.texts("error").front();
    peer.post_secure("heartbeat", {{"sent_at", 1.0}});
    const std::string content = peer.receive_file(offer);
    EXPECT_EQ(hex_encode(sha256(as_bytes(content))), testing::file_sha256(source));
    EXPECT_TRUE(events.wait_for_text("transfer", "Sent window.bin."));
}

}  // namespace
}  // namespace velorin
