// SPDX-License-Identifier: Apache-2.0
// Two real sessions (and hand-driven peers) pairing through the in-process relay.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/event_recorder.hpp"
#include "support/relay_fixture.hpp"
#include "support/scripted_peer.hpp"
#include "support/session_harness.hpp"
#include "velorin/net/http.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::has_text;
using testing::RecordedEvent;

// The session's log line for a stranger's hello. The third-client test counts it, so it has to
// keep the session's wording.
const std::string ANOTHER_PEER = "Another peer tried to join this code and was ignored.";

// Both sessions share one relay and one code, and each has its own recorder. Members are destroyed
// in reverse order, so the sessions go before the recorders their sinks write to and before the
// relay they poll.
class SessionPairing : public ::testing::Test {
  protected:
    testing::TestRelay relay_;
    PairCode code_ = generate_pair_code();
    EventRecorder alice_events_, bob_events_;
    std::shared_ptr<SecureSession> alice_, bob_;

    void TearDown() override {
        // Either pointer can be null here: some tests never create Bob, and the failed-start test
        // resets alice_ itself. The helper has to report true for a null pointer as well.
        EXPECT_TRUE(testing::stop_and_release(alice_));
        EXPECT_TRUE(testing::stop_and_release(bob_));
        http_close_idle_connections();  // the relay's stop waits for idle clients
    }

    // Besides recording, notes on "ready" which senders already have envelopes in the
    // mailbox, so a test can tell whether the own intro was posted before "ready".
    std::shared_ptr<SecureSession> make(const std::string& name, EventRecorder& events) {
        const EventSink record = events.sink();
        const RelayClient observer(relay_.url(), 5.0);
        // The captures are copies, because the session goes on calling the sink long after make()
        // has returned and its locals are gone.
        EventSink sink = [record, observer, session_id = code_.session_id](const std::string& type,
                                                                           nlohmann::json payload) {
            // The mailbox is read inside the sink, before the event is recorded, so the list shows
            // what was there at the moment of "ready". Reading it later from the test thread would
            // also find intros posted afterwards.
            if (type == "ready") {
                nlohmann::json senders = nlohmann::json::array();
                for (const nlohmann::json& message : observer.get_messages(session_id)) {
                    // Hellos are left out: they have to be in the mailbox before "ready" and say
                    // nothing about when the intro went out.
                    if (message.at("type").get<std::string>() == "secure")
                        senders.push_back(message.at("sender"));
                }
                payload["secure_senders_at_ready"] = senders;
            }
            record(type, std::move(payload));
        };
        return SecureSession::create(relay_.url(), code_, name, std::move(sink), "", "",
                                     testing::fast_session_timings());
    }

    // Waits for "ready" and gives an empty string if it does not come. Two such empty results
    // would compare equal, so wait for "peer" on the sessions before comparing their fingerprints.
    static std::string fingerprint(const EventRecorder& events) {
        const auto ready = events.wait_for("ready");
        return ready ? ready->payload.at("fingerprint").get<std::string>() : "";
    }

    // Waits for "peer" rather than "ready": a session becomes ready on the other's hello alone,
    // while "peer" needs the other's sealed intro to have been opened, which shows that the keys
    // work in both directions.
    void pair_both() {
        alice_ = make("Alice", alice_events_);
        bob_ = make("Bob", bob_events_);
        alice_->start();
        bob_->start();
        ASSERT_TRUE(alice_events_.wait_for("peer"));
        ASSERT_TRUE(bob_events_.wait_for("peer"));
    }
};

struct PairingOrder {
    bool alice_first;
    std::chrono::milliseconds gap;  // several hello repost periods with the test timings
};

class SessionPairingOrder : public SessionPairing,
                            public ::testing::WithParamInterface<PairingOrder> {};

TEST_P(SessionPairingOrder, BothSidesGetTheSameFingerprintThenThePeersName) {
    alice_ = make(" Alice \n", alice_events_);
    bob_ = make("   ", bob_events_);
    auto& first = GetParam().alice_first ? alice_ : bob_;
    auto& second = GetParam().alice_first ? bob_ : alice_;
    first->start();
    std::this_thread::sleep_for(GetParam().gap);
    second->start();

    const auto alice_ready = alice_events_.wait_for("ready");
    const auto bob_ready = bob_events_.wait_for("ready");
    ASSERT_TRUE(alice_ready && bob_ready);
    // Each side derives the fingerprint for itself, so equal values mean that both arrived at the
    // same keys.
    const std::string shared = alice_ready->payload.at("fingerprint").get<std::string>();
    EXPECT_EQ(shared.size(), 12u);
    EXPECT_EQ(bob_ready->payload.at("fingerprint").get<std::string>(), shared);
    // The text identifies the peer by client ID because its display name is not known yet: that
    // arrives later, inside the sealed intro.
    EXPECT_EQ(alice_ready->text(),
              "Securely paired with " + bob_->client_id + ". Fingerprint: " + shared);
    EXPECT_EQ(bob_ready->text(),
              "Securely paired with " + alice_->client_id + ". Fingerprint: " + shared);
    // Just the session's own ID is forbidden in its list. The other side may have become ready
    // earlier, and then its intro is rightly there already. The loop runs over pointers to the two
    // optionals, so comparing addresses tells whose ID to look for.
    for (const auto* ready : {&alice_ready, &bob_ready}) {
        for (const nlohmann::json& sender : (*ready)->payload.at("secure_senders_at_ready")) {
            EXPECT_NE(sender.get<std::string>(),
                      ready == &alice_ready ? alice_->client_id : bob_->client_id)
                << "own intro posted before ready";
        }
    }

    const auto alice_peer = alice_events_.wait_for("peer");
    const auto bob_peer = bob_events_.wait_for("peer");
    ASSERT_TRUE(alice_peer && bob_peer);
    // Names are trimmed, and an empty name becomes "Peer".
    EXPECT_EQ(alice_peer->payload,
              (nlohmann::json{{"text", "Peer identified as Peer."}, {"name", "Peer"}}));
    EXPECT_EQ(bob_peer->payload,
              (nlohmann::json{{"text", "Peer identified as Alice."}, {"name", "Alice"}}));
    EXPECT_LT(alice_events_.index_of("ready"), alice_events_.index_of("peer"));
    EXPECT_TRUE(alice_->is_ready() && bob_->is_ready());
    EXPECT_EQ(alice_->keys()->control_key, bob_->keys()->control_key);
    EXPECT_TRUE(alice_->peer_supports_streaming());

    const std::string connected =
        "Connected to relay as " + alice_->client_id + ". Waiting for peer.";
    EXPECT_EQ(alice_events_.texts("log").front(), connected);
    EXPECT_EQ(alice_events_.count("error"), 0u);
    EXPECT_EQ(bob_events_.count("error"), 0u);
}

// Either side first, with and without a gap. At 0 ms the two starts nearly coincide; at 1200 ms
// the second session joins a mailbox where the first has already been posting hellos.
INSTANTIATE_TEST_SUITE_P(EitherOrder, SessionPairingOrder,
                         ::testing::Values(PairingOrder{true, 0ms}, PairingOrder{false, 0ms},
                                           PairingOrder{true, 1200ms},
                                           PairingOrder{false, 1200ms}));

TEST_F(SessionPairing, ChatTravelsBothWays) {
    pair_both();
    alice_->send_chat("  hello Bob  ");
    const auto received = bob_events_.wait_for("chat");
    const auto sent = alice_events_.wait_for("chat_sent");
    ASSERT_TRUE(received && sent);
    const nlohmann::json message = received->payload.at("message");
    // The sender's echo and the received message must be the same object, ID and time included, so
    // that both sides show one and the same chat.
    EXPECT_EQ(message, sent->payload.at("message"));
    EXPECT_EQ(message.at("text"), "hello Bob");
    EXPECT_EQ(message.at("display_name"), "Alice");
    EXPECT_EQ(message.at("id").get<std::string>().size(), 22u);
    EXPECT_TRUE(message.at("sent_at").is_number_float());

    bob_->send_chat("hi Alice");
    const auto reply = alice_events_.wait_for("chat");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload.at("message").at("text"), "hi Alice");
    EXPECT_EQ(reply->payload.at("message").at("display_name"), "Bob");

    // White space alone sends nothing; a marker sent after it arrives alone.
    alice_->send_chat(" \t ");
    // Gives a blank chat, were it sent, time to reach the mailbox ahead of the marker. Once the
    // marker has arrived the counts are final: Bob has "hello Bob" and "marker", which makes two,
    // and Alice has just "hi Alice".
    std::this_thread::sleep_for(100ms);
    alice_->send_chat("marker");
    ASSERT_TRUE(bob_events_.wait_for("chat", [](const RecordedEvent& e) {
        return e.payload.at("message").at("text") == "marker";
    }));
    EXPECT_EQ(bob_events_.count("chat"), 2u);
    EXPECT_EQ(alice_events_.count("chat_sent"), 2u);
    EXPECT_EQ(alice_events_.count("chat"), 1u) << "own chat never shown as the peer's";
}

// The session is created but not started. The two calls refuse differently: send_chat reports an
// "error" event, while send_secure throws to its caller.
TEST_F(SessionPairing, ChatAndSecureSendBeforePairingAreRefused) {
    alice_ = make("Alice", alice_events_);
    alice_->send_chat("too early");
    EXPECT_TRUE(
        alice_events_.wait_for_text("error", "Pair with your peer before sending a message."));
    try {
        alice_->send_secure("chat", nlohmann::json::object());
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Secure session is not ready.");
    }
}

// Said once per client ID, as a line for the log: a newcomer posts its hello again every few
// seconds until it pairs, and each used to give an error of its own.
TEST_F(SessionPairing, AThirdClientIsRefusedOnceAndChangesNothing) {
    pair_both();
    const std::string before = fingerprint(alice_events_);
    testing::ScriptedPeer intruder(relay_.url(), code_);
    testing::ScriptedPeer second(relay_.url(), code_);
    // Four hellos from two client IDs, three and one, must give two log lines on each side. A line
    // per hello would give four.
    for (int post = 0; post < 3; ++post)
        intruder.post_hello();
    second.post_hello();

    EXPECT_TRUE(alice_events_.wait_for_count("log", 2, has_text(ANOTHER_PEER)));
    EXPECT_TRUE(bob_events_.wait_for_count("log", 2, has_text(ANOTHER_PEER)));
    // This chat is posted after Alice has logged both strangers. When it arrives, the old keys are
    // shown to work still, and the count of two is checked once more.
    bob_->send_chat("still here");
    ASSERT_TRUE(alice_events_.wait_for("chat"));
    EXPECT_EQ(alice_events_.count("log", has_text(ANOTHER_PEER)), 2u);
    EXPECT_EQ(alice_events_.count("ready"), 1u);
    EXPECT_EQ(alice_events_.count("error"), 0u);
    EXPECT_EQ(alice_->keys()->fingerprint, before);
}

TEST_F(SessionPairing, AHelloUnderAnotherCodeIsIgnoredAndTheSessionKeepsWaiting) {
    alice_ = make("Alice", alice_events_);
    alice_->start();
    PairCode other = generate_pair_code();
    // With the same session ID the foreign hello lands in Alice's mailbox, so the pairing proof is
    // what gives it away.
    other.session_id = code_.session_id;
    testing::ScriptedPeer impostor(relay_.url(), code_);
    impostor.post_hello_signed_with(other);
    EXPECT_TRUE(alice_events_.wait_for_text(
        "error",
        "Ignored unauthenticated peer: The peer did not prove they know the pairing code."));
    EXPECT_FALSE(alice_->is_ready());

    // A hello without a sender is refused before any verification.
    nlohmann::ordered_json nameless =
        make_hello(impostor.pairing_key, code_.session_id, impostor.client_id, impostor.public_key);
    nameless.erase("sender");
    impostor.post_raw(nameless);
    EXPECT_TRUE(alice_events_.wait_for_text(
        "error", "Ignored unauthenticated peer: The peer's hello has no sender."));

    // Neither refused hello may use up the place of the peer: Bob, with the right code, still
    // pairs.
    bob_ = make("Bob", bob_events_);
    bob_->start();
    EXPECT_TRUE(alice_events_.wait_for("peer"));
    EXPECT_EQ(fingerprint(alice_events_), fingerprint(bob_events_));
}

TEST_F(SessionPairing, ARelayThatIgnoresExcludeNeverPairsASessionWithItself) {
    // The relay now hands a session its own messages back, so the session itself has to drop them
    // by sender.
    relay_->set_ignore_exclude(true);
    alice_ = make("Alice", alice_events_);
    alice_->start();
    // Several of its own reposted hellos come back and are dropped without a word.
    std::this_thread::sleep_for(1000ms);
    EXPECT_FALSE(alice_->is_ready());
    EXPECT_EQ(alice_events_.count("error"), 0u);
    EXPECT_EQ(alice_events_.count("ready"), 0u);

    bob_ = make("Bob", bob_events_);
    bob_->start();
    ASSERT_TRUE(alice_events_.wait_for("peer"));
    ASSERT_TRUE(bob_events_.wait_for("peer"));
    alice_->send_chat("one");
    ASSERT_TRUE(bob_events_.wait_for("chat"));
    ASSERT_TRUE(alice_events_.wait_for("chat_sent"));
    // Leaves time for Alice's own chat to come back from the relay, so that a count of zero means
    // it was dropped and not merely late.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(alice_events_.count("chat"), 0u);
    // Bob answered each of Alice's reposted hellos with an intro; her own never counts.
    EXPECT_TRUE(alice_events_.wait_for_count("peer", bob_events_.count("ready")));
    // An intro of her own taken for the peer's would raise Alice's count above Bob's, and the next
    // check would find a name other than Bob in it.
    EXPECT_EQ(alice_events_.count("peer"), bob_events_.count("ready"));
    EXPECT_EQ(alice_events_.count("peer", has_text("Peer identified as Bob.")),
              alice_events_.count("peer"));
    EXPECT_EQ(alice_events_.count("error"), 0u);
    EXPECT_EQ(fingerprint(alice_events_), fingerprint(bob_events_));
}

// The relay's clock runs behind ours: what it stores right after our start looks older.
TEST_F(SessionPairing, StaleFilterComparesTheRelaysReceiptTimeWithOurStart) {
    testing::ScriptedPeer peer(relay_.url(), code_);
    // The session accepts messages up to five seconds older than its start. A hello stored at once
    // is stamped about 5.1 s before it, just outside. It has to be posted within a tenth of a
    // second of the start, or it would count as fresh.
    relay_->set_clock_offset(std::chrono::duration<double>(-5.1));
    alice_ = make("Alice", alice_events_);
    alice_->start();
    peer.post_hello();
    std::this_thread::sleep_for(400ms);  // a dozen poll cycles
    EXPECT_FALSE(alice_->is_ready());
    EXPECT_EQ(alice_events_.count(""), 1u) << "only the connected line";

    // Some 0.4 s have passed since the start, so this hello is stamped about 4.5 s before it,
    // inside the grace. The first one stays stale, as its stamp does not change.
    relay_->set_clock_offset(std::chrono::duration<double>(-4.9));
    peer.post_hello();
    EXPECT_TRUE(alice_events_.wait_for("ready"));
}

TEST_F(SessionPairing, AnOutageGivesOneErrorPerCycleAndPollingRecovers) {
    pair_both();
    relay_->add_fault({"GET", "/messages", 503, 0ms, -1});
    // Three errors show that polling goes on after a failed cycle. The fault covers GET alone and
    // stands until it is cleared.
    ASSERT_TRUE(alice_events_.wait_for_count("error", 3, {}, 3s));
    relay_->clear_faults();
    for (const std::string& text : alice_events_.texts("error"))
        EXPECT_EQ(text.rfind("Relay error 503", 0), 0u) << text;

    bob_->send_chat("after the outage");
    EXPECT_TRUE(alice_events_.wait_for("chat"));
    EXPECT_TRUE(alice_->is_ready());
}

TEST_F(SessionPairing, StopEndsPollingAndReleasesTheSession) {
    alice_ = make("Alice", alice_events_);
    alice_->start();
    // Time for Alice to post a hello, which Bob needs below to become ready.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(testing::stop_and_release(alice_, 1s));

    // Its last hello stays in the mailbox, but nothing answers a peer any more.
    bob_ = make("Bob", bob_events_);
    bob_->start();
    // Alice's leftover hello is enough for Bob to derive keys, but "peer" would take an intro from
    // her, and no one is there to send it.
    EXPECT_TRUE(bob_events_.wait_for("ready"));
    EXPECT_FALSE(bob_events_.wait_for("peer", {}, 500ms));
    EXPECT_EQ(alice_events_.count("ready"), 0u);
}

TEST_F(SessionPairing, StartFailsWithTheRelaysErrorAndLeavesNoThread) {
    relay_->add_fault({"GET", "/health", 500, 0ms, -1});
    alice_ = make("Alice", alice_events_);
    try {
        alice_->start();
        FAIL() << "start succeeded";
    } catch (const RelayError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Relay error 500", 0), 0u) << error.what();
    }
    // A thread or callback that still owned the session would keep it alive past the reset.
    // Expiring at once shows that the failed start left no other owner.
    std::weak_ptr<SecureSession> watch = alice_;
    alice_.reset();
    EXPECT_TRUE(watch.expired());
    // The failure reaches the caller as the exception alone and is not reported a second time as
    // an event.
    EXPECT_EQ(alice_events_.count(""), 0u);
}

}  // namespace
}  // namespace velorin
