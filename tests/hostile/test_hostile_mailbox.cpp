// SPDX-License-Identifier: Apache-2.0
// Someone who knows the pairing code and posts to the mailbox between two real sessions: a hello
// under the paired peer's client ID with a key of its own, and a flood of envelopes while a
// session still waits for its peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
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
using testing::RecordedEvent;

const std::string DROPPED =
    "More messages arrived before pairing than are kept; the oldest were dropped.";

// Every "ready" of a session names the fingerprint of its first: a repeated hello from the real
// peer may come, but no other key.
void expect_one_fingerprint(const EventRecorder& events) {
    const auto readies = events.matching("ready");
    ASSERT_FALSE(readies.empty());
    for (const RecordedEvent& ready : readies)
        EXPECT_EQ(ready.payload.at("fingerprint"), readies.front().payload.at("fingerprint"));
}

class MailboxIntruder : public ::testing::Test {
  protected:
    testing::TestRelay relay_;
    PairCode code_ = generate_pair_code();
    EventRecorder alice_events_, bob_events_;
    std::shared_ptr<SecureSession> alice_ = make("Alice", alice_events_);
    std::shared_ptr<SecureSession> bob_ = make("Bob", bob_events_);
    testing::ScriptedPeer intruder_{relay_.url(), code_};

    void TearDown() override { EXPECT_TRUE(testing::stop_and_release_all({&alice_, &bob_})); }

    std::shared_ptr<SecureSession> make(const std::string& name, EventRecorder& events) {
        return SecureSession::create(relay_.url(), code_, name, events.sink(), "", "",
                                     testing::fast_session_timings());
    }
};

TEST_F(MailboxIntruder, AHelloThatClaimsThePairedPeerWithAnotherKeyChangesNoKeys) {
    alice_->start();
    bob_->start();
    ASSERT_TRUE(alice_events_.wait_for("peer"));
    ASSERT_TRUE(bob_events_.wait_for("peer"));
    const SessionKeys alice_keys = *alice_->keys();
    const SessionKeys bob_keys = *bob_->keys();

    // Each hello proves the code and names the other side's client ID; the key is the intruder's.
    for (const auto* claimed : {alice_.get(), bob_.get()})
        intruder_.post_raw(make_hello(intruder_.pairing_key, code_.session_id, claimed->client_id,
                                      intruder_.public_key));
    const std::string ignored = "Ignored a hello that tried to replace the paired peer's key.";
    EXPECT_TRUE(alice_events_.wait_for_text("log", ignored));
    EXPECT_TRUE(bob_events_.wait_for_text("log", ignored));

    alice_->send_chat("after the attack");
    bob_->send_chat("still you");
    EXPECT_TRUE(bob_events_.wait_for("chat", testing::has_chat_text("after the attack"), 20s));
    EXPECT_TRUE(alice_events_.wait_for("chat", testing::has_chat_text("still you"), 20s));
    for (const auto* events : {&alice_events_, &bob_events_}) {
        expect_one_fingerprint(*events);
        EXPECT_EQ(events->count("error"), 0u);
    }
    EXPECT_EQ(alice_->keys()->control_key, alice_keys.control_key);
    EXPECT_EQ(alice_->keys()->fingerprint, alice_keys.fingerprint);
    EXPECT_EQ(bob_->keys()->control_key, bob_keys.control_key);

    // The keys the intruder would share with either side, had it taken the key, open nothing.
    const SessionKeys as_alice = derive_session_keys(
        intruder_.private_key, intruder_.pairing_key, code_.session_id, alice_->client_id,
        intruder_.public_key, bob_->client_id, bob_->public_key);
    const SessionKeys as_bob = derive_session_keys(
        intruder_.private_key, intruder_.pairing_key, code_.session_id, bob_->client_id,
        intruder_.public_key, alice_->client_id, alice_->public_key);
    std::size_t envelopes = 0;
    for (const nlohmann::json& message : intruder_.relay.get_messages(code_.session_id)) {
        if (message.value("type", "") != "secure")
            continue;
        ++envelopes;
        for (const SessionKeys* keys : {&as_alice, &as_bob})
            EXPECT_THROW(decrypt_control(keys->control_key, code_.session_id, message),
                         CryptoError);
    }
    EXPECT_GE(envelopes, 4u) << "the intros and the two chats";
}

struct FloodCase {
    const char* name;
    int envelopes;
    std::size_t padding;  // characters of chat text in each
};

class EarlyFlood : public MailboxIntruder, public ::testing::WithParamInterface<FloodCase> {};

// Envelopes that arrive before the peer's hello are kept for after it, within the bound: here
// the peer's own chats (sealed under the keys it is about to agree on), so that every one kept
// shows as a chat once it has paired, the newest kept and the oldest dropped.
TEST_P(EarlyFlood, KeepsTheNewestWithinTheBound) {
    alice_->start();
    testing::ScriptedPeer& peer = intruder_;
    peer.pair_from_mailbox();
    const std::string padding(GetParam().padding, 'x');
    std::size_t envelope_bytes = 0;
    for (int i = 0; i < GetParam().envelopes; ++i) {
        const nlohmann::ordered_json envelope = encrypt_control(
            peer.keys().control_key, code_.session_id, peer.client_id,
            {{"kind", "chat"}, {"payload", {{"text", std::to_string(i) + padding}}}});
        envelope_bytes = std::max(envelope_bytes, envelope.dump().size());
        peer.post_raw(envelope);
    }
    peer.post_hello();
    ASSERT_TRUE(alice_events_.wait_for("ready", {}, 20s));
    peer.post_secure("chat", {{"text", "marker"}});
    ASSERT_TRUE(alice_events_.wait_for("chat", testing::has_chat_text("marker"), 20s));

    EXPECT_EQ(alice_events_.count("log", testing::has_text(DROPPED)), 1u);
    EXPECT_EQ(alice_events_.count("error"), 0u);
    const std::vector<RecordedEvent> chats = alice_events_.matching("chat");
    const std::size_t kept = chats.size() - 1;
    EXPECT_LT(kept, static_cast<std::size_t>(GetParam().envelopes));
    EXPECT_LE(kept, MAX_EARLY_ENVELOPES);
    EXPECT_LE(kept * envelope_bytes, MAX_EARLY_ENVELOPE_BYTES);
    // What the relay adds to each (seq, received_at) counts as well, but no more than that.
    EXPECT_GE(kept,
              std::min(MAX_EARLY_ENVELOPES, MAX_EARLY_ENVELOPE_BYTES / (envelope_bytes + 64)));
    for (std::size_t i = 0; i < kept; ++i) {
        const std::size_t number = static_cast<std::size_t>(GetParam().envelopes) - kept + i;
        EXPECT_EQ(chats[i].payload.at("message").at("text"), std::to_string(number) + padding);
    }
}

// A stranger's envelopes, sealed under a key of its own, are queued like any other, and
// dropped unopened once the real peer has paired: only the peer's could ever open.
TEST_F(MailboxIntruder, AStrangersEarlyFloodIsDroppedQuietlyAndTheRealPeerStillPairs) {
    alice_->start();
    const nlohmann::ordered_json envelope =
        encrypt_control(random_bytes(32), code_.session_id, intruder_.client_id,
                        {{"kind", "chat"}, {"payload", {{"text", "spam"}}}});
    for (std::size_t i = 0; i < MAX_EARLY_ENVELOPES + 76; ++i)
        intruder_.post_raw(envelope);

    // Bob's hello comes after the whole flood in the mailbox, so Alice has queued it all first.
    bob_->start();
    ASSERT_TRUE(bob_events_.wait_for("peer", {}, 20s));
    ASSERT_TRUE(alice_events_.wait_for("peer", {}, 20s));
    bob_->send_chat("made it");
    ASSERT_TRUE(alice_events_.wait_for("chat", testing::has_chat_text("made it"), 20s));
    alice_->send_chat("welcome");
    ASSERT_TRUE(bob_events_.wait_for("chat", testing::has_chat_text("welcome"), 20s));
    EXPECT_EQ(alice_events_.count("log", testing::has_text(DROPPED)), 1u);
    EXPECT_EQ(alice_events_.count("error"), 0u);
    EXPECT_EQ(alice_events_.count("chat"), 1u);
    expect_one_fingerprint(alice_events_);
}

INSTANTIATE_TEST_SUITE_P(Cases, EarlyFlood,
                         ::testing::Values(FloodCase{"ManySmall", 1100, 10},
                                           FloodCase{"FewLarge", 100, 36 * 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velorin
