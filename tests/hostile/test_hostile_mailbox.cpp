// Someone who knows the pairing code and posts to the mailbox between two real sessions: a hello
// under the paired peer's client ID with a key of its own, and a flood of envelopes while a
// session still waits for its peer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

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

const std::string UNDECRYPTABLE =
    "Could not decrypt a peer message: Could not decrypt secure message.";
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
    testing::TestRelay relay;
    PairCode code = generate_pair_code();
    EventRecorder alice_events, bob_events;
    std::shared_ptr<SecureSession> alice = make("Alice", alice_events);
    std::shared_ptr<SecureSession> bob = make("Bob", bob_events);
    testing::ScriptedPeer intruder{relay.url(), code};

    void TearDown() override { EXPECT_TRUE(testing::stop_and_release_all({&alice, &bob})); }

    std::shared_ptr<SecureSession> make(const std::string& name, EventRecorder& events) {
        return SecureSession::create(relay.url(), code, name, events.sink(), "", "",
                                     testing::fast_session_timings());
    }
};

TEST_F(MailboxIntruder, AHelloThatClaimsThePairedPeerWithAnotherKeyChangesNoKeys) {
    alice->start();
    bob->start();
    ASSERT_TRUE(alice_events.wait_for("peer"));
    ASSERT_TRUE(bob_events.wait_for("peer"));
    const SessionKeys alice_keys = *alice->keys();
    const SessionKeys bob_keys = *bob->keys();

    // Each hello proves the code and names the other side's client ID; the key is the intruder's.
    for (const auto* claimed : {alice.get(), bob.get()})
        intruder.post_raw(make_hello(intruder.pairing_key, code.session_id, claimed->client_id,
                                     intruder.public_key));
    const std::string ignored = "Ignored a hello that tried to replace the paired peer's key.";
    EXPECT_TRUE(alice_events.wait_for_text("log", ignored));
    EXPECT_TRUE(bob_events.wait_for_text("log", ignored));

    alice->send_chat("after the attack");
    bob->send_chat("still you");
    EXPECT_TRUE(bob_events.wait_for("chat", testing::has_chat_text("after the attack"), 20s));
    EXPECT_TRUE(alice_events.wait_for("chat", testing::has_chat_text("still you"), 20s));
    for (const auto* events : {&alice_events, &bob_events}) {
        expect_one_fingerprint(*events);
        EXPECT_EQ(events->count("error"), 0u);
    }
    EXPECT_EQ(alice->keys()->control_key, alice_keys.control_key);
    EXPECT_EQ(alice->keys()->fingerprint, alice_keys.fingerprint);
    EXPECT_EQ(bob->keys()->control_key, bob_keys.control_key);

    // The keys the intruder would share with either side, had it taken the key, open nothing.
    const SessionKeys as_alice =
        derive_session_keys(intruder.private_key, intruder.pairing_key, code.session_id,
                            alice->client_id, intruder.public_key, bob->client_id, bob->public_key);
    const SessionKeys as_bob = derive_session_keys(
        intruder.private_key, intruder.pairing_key, code.session_id, bob->client_id,
        intruder.public_key, alice->client_id, alice->public_key);
    std::size_t envelopes = 0;
    for (const nlohmann::json& message : intruder.relay.get_messages(code.session_id)) {
        if (message.value("type", "") != "secure")
            continue;
        ++envelopes;
        for (const SessionKeys* keys : {&as_alice, &as_bob})
            EXPECT_THROW(decrypt_control(keys->control_key, code.session_id, message), CryptoError);
    }
    EXPECT_GE(envelopes, 4u) << "the intros and the two chats";
}

struct FloodCase {
    const char* name;
    int envelopes;
    std::size_t padding;  // characters of chat text in each
};

class EarlyFlood : public MailboxIntruder, public ::testing::WithParamInterface<FloodCase> {};

// The intruder seals its envelopes under a key of its own, so every one that the waiting
// session keeps gives one decrypt error once the real peer has paired.
TEST_P(EarlyFlood, KeepsWithinTheBoundAndTheRealPeerStillPairs) {
    alice->start();
    const Bytes key = random_bytes(32);
    const nlohmann::ordered_json envelope = encrypt_control(
        key, code.session_id, intruder.client_id,
        {{"kind", "chat"}, {"payload", {{"text", std::string(GetParam().padding, 'x')}}}});
    const std::size_t envelope_bytes = envelope.dump().size();
    for (int i = 0; i < GetParam().envelopes; ++i)
        intruder.post_raw(envelope);

    // Bob's hello comes after the whole flood in the mailbox, so Alice has queued it all first.
    bob->start();
    ASSERT_TRUE(bob_events.wait_for("peer", {}, 20s));
    ASSERT_TRUE(alice_events.wait_for("peer", {}, 20s));
    bob->send_chat("made it");
    ASSERT_TRUE(alice_events.wait_for("chat", testing::has_chat_text("made it"), 20s));
    alice->send_chat("welcome");
    ASSERT_TRUE(bob_events.wait_for("chat", testing::has_chat_text("welcome"), 20s));

    EXPECT_EQ(alice_events.count("log", testing::has_text(DROPPED)), 1u);
    const std::size_t kept = alice_events.count("error", testing::has_text(UNDECRYPTABLE));
    EXPECT_EQ(alice_events.count("error"), kept);
    EXPECT_LT(kept, static_cast<std::size_t>(GetParam().envelopes));
    EXPECT_LE(kept, MAX_EARLY_ENVELOPES);
    EXPECT_LE(kept * envelope_bytes, MAX_EARLY_ENVELOPE_BYTES);
    // What the relay adds to each (seq, received_at) counts as well, but no more than that.
    EXPECT_GE(kept,
              std::min(MAX_EARLY_ENVELOPES, MAX_EARLY_ENVELOPE_BYTES / (envelope_bytes + 64)));
    expect_one_fingerprint(alice_events);
}

INSTANTIATE_TEST_SUITE_P(Cases, EarlyFlood,
                         ::testing::Values(FloodCase{"ManySmall", 1100, 10},
                                           FloodCase{"FewLarge", 100, 36 * 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velorin
