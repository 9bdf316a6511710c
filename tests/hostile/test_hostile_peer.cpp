// SPDX-License-Identifier: Apache-2.0
// A peer who knows the pairing code and the protocol and uses both against the other side:
// unusable hello keys, oversize chunks, stray acknowledgements and declines, floods, markup.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/event_recorder.hpp"
#include "support/relay_fixture.hpp"
#include "support/scripted_peer.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/transfer_pair.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::MiB;
using testing::RecordedEvent;
namespace fs = std::filesystem;
using json = nlohmann::json;

// This relay stores chunks of any size up to 4 MiB: whatever a peer uploads, the receiver's own
// limits must hold.
relay::ServerOptions lax_relay_options() {
    relay::ServerOptions options = testing::test_relay_options();
    options.max_chunk_bytes = 4 * MiB;
    return options;
}

// Members are built in the order they are declared and destroyed in reverse. The session and the
// scripted peer need the relay's address and the pairing code, so both come after those two, and
// the recorder comes before the session that is given its sink. Keep that order when adding
// members.
class HostilePeer : public ::testing::Test {
  protected:
    testing::TempDir root_;
    testing::TestRelay relay_{testing::RelayTransport::http, lax_relay_options()};
    testing::EventRecorder events_;
    PairCode code_ = generate_pair_code();
    // The session under test is created here but not started, so a test can choose what already
    // waits in the mailbox before the first poll, as Flood does.
    std::shared_ptr<SecureSession> session_ = SecureSession::create(
        relay_.url(), code_, "Bob", events_.sink(), "", "", testing::fast_session_timings());
    // The peer holds the same pairing code as the session, so its hellos can prove the code and
    // its envelopes can be sealed with the real keys.
    testing::ScriptedPeer peer_{relay_.url(), code_};

    // Runs before any member is destroyed, so the session stops while the relay and the recorder
    // still exist. A session that does not stop and release properly fails the test even when its
    // body passed.
    void TearDown() override { EXPECT_TRUE(testing::stop_and_release(session_)); }

    // Names the folder without creating it, which lets Flood check that the path does not exist at
    // all.
    fs::path inbox() const { return root_.path() / "in"; }

    // The session starts first, then the peer pairs from the mailbox and answers with its own
    // hello. Tests that use the keys of peer_.keys() call this beforehand.
    void start_and_pair() {
        session_->start();
        peer_.pair_from_mailbox();
        peer_.post_hello();
        ASSERT_TRUE(events_.wait_for("ready"));
    }

    // Posts a chat after everything else and waits for it: all that came before was handled.
    void sync(const std::string& marker = "marker",
              std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // The marker is posted last, so its arrival shows that the session got past every earlier
        // message. A test can then count events, and check that some are absent, without sleeping
        // for a guessed time.
        peer_.post_secure("chat", {{"text", marker}});
        ASSERT_TRUE(events_.wait_for(
            "chat",
            [&](const RecordedEvent& e) {
                // A chat without a text member reads as empty and does not match, instead of
                // throwing inside the predicate.
                return e.payload.at("message").value("text", "") == marker;
            },
            timeout));
    }

    // Returns the texts of one event type that came after an earlier count. With before = 3 and
    // five texts recorded, the last two are returned. The count must come from the same type
    // earlier in the same test, because erasing past the end is undefined.
    std::vector<std::string> texts_since(const std::string& type, std::size_t before) const {
        std::vector<std::string> texts = events_.texts(type);
        texts.erase(texts.begin(), texts.begin() + static_cast<long>(before));
        return texts;
    }
};

// ---- Hellos that prove the code but offer an unusable key or speak another version ---------

std::string key_text(std::initializer_list<std::uint8_t> head, std::uint8_t fill,
                     std::uint8_t last) {
    // Builds a 32-byte key from a filler, a few leading bytes and a final byte, then encodes it.
    // key_text({0xec}, 0xff, 0x7f) gives ec, then thirty bytes of ff, then 7f. The last byte is
    // set after the copy, so it wins over both the filler and the head; the head must not exceed
    // 32 bytes.
    Bytes raw(32, fill);
    std::copy(head.begin(), head.end(), raw.begin());
    raw[31] = last;
    return b64e(raw);
}

// Each case departs from an honest hello in one respect, the key or the version, so the reason
// expected can come from that one alone.
struct HelloCase {
    const char* name;
    std::string public_key;  // empty: the peer's own key
    json version;            // null: the member is left out
    // The part that follows "Ignored unauthenticated peer: " in the error event.
    const char* reason;
};

class HostileHello : public HostilePeer, public ::testing::WithParamInterface<HelloCase> {};

// The hello is refused, and the same peer's honest hello pairs afterwards.
TEST_P(HostileHello, IsRefusedAndTheHonestOneStillPairs) {
    session_->start();
    const std::string key =
        GetParam().public_key.empty() ? peer_.public_key : GetParam().public_key;
    // The key under test is handed to make_hello, so the hello is built around it rather than
    // altered afterwards. Going through text turns the ordered object into a plain json value that
    // can be edited below.
    json hello =
        json::parse(make_hello(peer_.pairing_key, code_.session_id, peer_.client_id, key).dump());
    // A null version stands for a missing member, so that case erases it. The other values keep
    // their JSON type: the text "1" stays a string and must be refused although the number 1 is
    // accepted.
    if (GetParam().version.is_null()) {
        hello.erase("version");
    } else {
        hello["version"] = GetParam().version;
    }
    peer_.post_raw(nlohmann::ordered_json::parse(hello.dump()));
    ASSERT_TRUE(events_.wait_for("error"));
    // The whole list is compared, so a second error recorded by now would fail the test as well as
    // a wrong text.
    EXPECT_EQ(events_.texts("error"),
              std::vector<std::string>{std::string("Ignored unauthenticated peer: ") +
                                       GetParam().reason});
    EXPECT_FALSE(session_->is_ready());

    // The honest hello comes from the same client id as the refused one, so a refusal must not
    // shut that id out.
    peer_.pair_from_mailbox();
    peer_.post_hello();
    const auto ready = events_.wait_for("ready");
    ASSERT_TRUE(ready);
    // Equal fingerprints show that the session paired with the honest key and that nothing of the
    // refused hello went into its keys.
    EXPECT_EQ(ready->payload.at("fingerprint"), peer_.keys().fingerprint);
}

// Expected when the key text does not decode to exactly 32 bytes. A key of the right length that
// cannot give a shared secret gets the next text instead.
constexpr const char* BAD_KEY = "Invalid peer public key.";
constexpr const char* NO_AGREEMENT = "Key agreement failed.";
constexpr const char* VERSION = "Unsupported protocol version.";

// Points of small order (1, 2, 4 or 8) on the curve or its twist, with their non-canonical
// encodings: each makes the shared secret all zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileHello,
    ::testing::Values(
        HelloCase{"Key31Bytes", b64e(Bytes(31, 9)), 1, BAD_KEY},
        HelloCase{"Key33Bytes", b64e(Bytes(33, 9)), 1, BAD_KEY},
        HelloCase{"KeyNotBase64", "%%%%", 1, BAD_KEY},
        HelloCase{"KeyAllZero", key_text({}, 0x00, 0x00), 1, NO_AGREEMENT},
        HelloCase{"KeyOne", key_text({0x01}, 0x00, 0x00), 1, NO_AGREEMENT},
        HelloCase{"KeyOrderEightA",
                  b64e(Bytes{0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
                             0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
                             0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00}),
                  1, NO_AGREEMENT},
        HelloCase{"KeyOrderEightB",
                  b64e(Bytes{0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1,
                             0x55, 0x9c, 0x83, 0xef, 0x5b, 0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c,
                             0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57}),
                  1, NO_AGREEMENT},
        HelloCase{"KeyPMinusOne", key_text({0xec}, 0xff, 0x7f), 1, NO_AGREEMENT},
        HelloCase{"KeyP", key_text({0xed}, 0xff, 0x7f), 1, NO_AGREEMENT},
        HelloCase{"KeyPPlusOne", key_text({0xee}, 0xff, 0x7f), 1, NO_AGREEMENT},
        HelloCase{"KeyZeroHighBit", key_text({}, 0x00, 0x80), 1, NO_AGREEMENT},
        HelloCase{"KeyOneHighBit", key_text({0x01}, 0x00, 0x80), 1, NO_AGREEMENT},
        HelloCase{"Version2", "", 2, VERSION}, HelloCase{"Version0", "", 0, VERSION},
        HelloCase{"VersionText", "", "1", VERSION},
        HelloCase{"VersionMissing", "", nullptr, VERSION}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Chunks larger than any sealed chunk may be ---------------------------------------------

struct OversizeCase {
    const char* name;
    std::int64_t size;
    std::int64_t chunk_size;  // as offered
    // One byte above 1 MiB is enough: sealing adds 28 bytes, so 1048577 bytes become 1048605, one
    // more than the 1048604 the receiver will read.
    std::int64_t plaintext;   // bytes sealed into chunk 1
    // When false, the offer has no streaming member at all, rather than one set to false.
    bool streaming;
    const char* error;  // nullptr: the chunk is refused at the cap
};

constexpr const char* CHUNK_SIZE_TEXT = "The file offer's chunk size is not 1048576 bytes.";

class OversizeChunk : public HostilePeer, public ::testing::WithParamInterface<OversizeCase> {};

// There are two ways to be refused. An offer with another chunk size fails on the offer itself;
// one with the right chunk size gets as far as the download and fails when the relay's answer
// passes the receiver's cap.
TEST_P(OversizeChunk, IsRefusedAtTheCapAndNothingIsWritten) {
    const OversizeCase& c = GetParam();
    start_and_pair();
    const std::string file_id = new_file_id();
    const Bytes salt = new_file_salt();
    // Division rounded up. A size of 2 MiB gives two chunks of 1 MiB or one chunk of 2 MiB, and
    // any remainder would add one more. The chunk size must not be zero.
    const std::int64_t chunks = (c.size + c.chunk_size - 1) / c.chunk_size;
    // The real file key is used, so the chunk is properly sealed and its size is the only thing
    // wrong with it. The master key is there only once pairing is done.
    const SecureBytes key = derive_file_key(peer_.keys().master_key, file_id, salt);
    const Bytes plaintext(static_cast<std::size_t>(c.plaintext), 0x41);
    // Only index 0 is uploaded, even when the offer promises two chunks, because the download has
    // to end there. Error texts count from one, so this is "chunk 1/2".
    peer_.relay.upload_chunk(code_.session_id, file_id, 0,
                             encrypt_chunk(key, code_.session_id, file_id, 0, chunks, plaintext));
    json offer = {{"file_id", file_id},
                  {"filename", "big.bin"},
                  {"size", c.size},
                  {"chunks", chunks},
                  {"chunk_size", c.chunk_size},
                  {"salt", b64e(salt)},
                  {"sha256", std::string(64, '0')},
                  {"sent_at", 1.0}};
    if (c.streaming)
        offer["streaming"] = true;
    peer_.post_secure("file_offer", offer);
    const auto offered = events_.wait_for("file_offer");
    ASSERT_TRUE(offered);
    // The download is given the offer as the session reported it in the event, not the local
    // object, so the path tested is the one a user's click would take.
    session_->download_offer(offered->payload.at("offer"), inbox());
    const auto outcome = events_.wait_for("error", testing::for_transfer(file_id), 20s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text(),
              "File download failed: " +
                  (c.error != nullptr ? std::string(c.error)
                                      : "Could not download chunk 1/" + std::to_string(chunks) +
                                            ": Relay returned a response larger than 1048604 "
                                            "bytes."));
    // No partial file is made before a chunk is stored.
    EXPECT_EQ(testing::folder_entries(inbox()), std::vector<std::string>{});
    EXPECT_EQ(events_.count("received"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OversizeChunk,
    ::testing::Values(
        // Chunks are always 1 MiB: an offer that says otherwise asks for nothing.
        OversizeCase{"OfferedChunkSizeStreaming", 2 * MiB, 2 * MiB, 2 * MiB, true, CHUNK_SIZE_TEXT},
        OversizeCase{"OfferedChunkSizeLegacy", 2 * MiB, 2 * MiB, 2 * MiB, false, CHUNK_SIZE_TEXT},
        OversizeCase{"OneByteOverStreaming", 2 * MiB, MiB, MiB + 1, true, nullptr},
        OversizeCase{"OneByteOverLegacy", 2 * MiB, MiB, MiB + 1, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Acknowledgements and declines that match no running transfer ---------------------------

TEST_F(HostilePeer, StrayAcknowledgementsAndDeclinesChangeNothing) {
    start_and_pair();
    fs::create_directories(root_.path() / "out");
    const fs::path file = root_.path() / "out" / "f.txt";
    // The temporary stream is closed at the end of this statement, so the five bytes are in the
    // file before it is sent.
    std::ofstream(file) << "hello";
    // Waits for n matching events in total, counted from the start of the test, so the second send
    // below asks for 2 and not for 1. Calling rfind with position 0 tests for a prefix.
    const auto sent_event = [&](std::size_t n) {
        return events_.wait_for_count(
            "transfer", n,
            [](const RecordedEvent& e) { return e.text().rfind("Sent f.txt.", 0) == 0; }, 10s);
    };
    session_->send_file(file);
    ASSERT_TRUE(sent_event(1));
    // The id of a transfer that has already ended. The stray messages below use it to name
    // something the session once knew, beside ids it has never seen.
    const std::string finished =
        events_
            .matching("transfer", [](const RecordedEvent& e) { return e.text() == "Sent f.txt."; })
            .at(0)
            .payload.at("id")
            .get<std::string>();
    // The small file makes a single chunk, and it stays on the relay because this peer never
    // downloads it. The same count is checked again after the stray messages.
    ASSERT_EQ(relay_->stored_chunk_count(), 1u);

    const std::size_t logs_before = events_.count("log");
    const struct {
        const char* kind;
        json payload;
        // Whether the session logs a line for this message. A decline with an empty id is passed
        // over in silence, while one whose id is an array is still logged.
        bool logs_a_decline;
    } stray[] = {
        {"file_chunk_ack", {{"file_id", finished}, {"index", 0}}, false},
        {"file_chunk_ack", {{"file_id", finished}, {"index", 1000000000000000000LL}}, false},
        {"file_chunk_ack", {{"file_id", new_file_id()}, {"index", 0}}, false},
        {"file_chunk_ack", {{"file_id", "../../x"}, {"index", 3}}, false},
        {"file_chunk_ack", {{"file_id", finished}, {"index", -5}}, false},
        {"file_declined", {{"file_id", finished}, {"filename", "f.txt"}}, true},
        {"file_declined", {{"file_id", new_file_id()}, {"filename", "other"}}, true},
        {"file_declined", {{"file_id", ""}}, false},
        {"file_declined", {{"file_id", json::array({"x"})}}, true},
    };
    std::size_t declines = 0;
    for (const auto& message : stray) {
        peer_.post_secure(message.kind, message.payload);
        // The flag adds 0 or 1, so the nine messages give an expected total of 3 declines.
        declines += message.logs_a_decline;
    }
    sync();
    EXPECT_EQ(events_.count("log", testing::has_text("Peer declined a file transfer.")), declines);
    // Only these two texts may follow the stray messages. Any other log line, such as one about an
    // odd index or id, fails the test and is printed.
    for (const std::string& text : texts_since("log", logs_before)) {
        EXPECT_TRUE(text == "Peer declined a file transfer." ||
                    text == "Cancel requested for the selected transfer.")
            << text;
    }
    EXPECT_EQ(events_.count("cancelled"), 0u);
    EXPECT_EQ(events_.count("error"), 0u);
    EXPECT_EQ(relay_->stored_chunk_count(), 1u) << "a finished send is not cleaned up again";

    // Sending the same file again shows that the acknowledgements and declines for the first
    // transfer left nothing behind that stops or cancels a new one.
    session_->send_file(file);
    ASSERT_TRUE(sent_event(2));
    EXPECT_EQ(events_.count("cancelled"), 0u);
}

// ---- Floods in one mailbox answer -----------------------------------------------------------

json sealed(const std::string& kind, json payload) {
    // Builds the inner object of a control envelope. Nothing is encrypted here: the caller still
    // has to seal the result, as Flood does with encrypt_control.
    return {{"kind", kind}, {"payload", std::move(payload)}};
}

constexpr int FLOOD = 2000;

struct FloodCase {
    const char* name;
    // The form of the result decides how it is posted. An object with a "type" member goes out as
    // it is; one with only kind and payload is encrypted first.
    std::function<json(int, const testing::ScriptedPeer&)> message;  // sealed object, or a hello
    const char* event;           // the event each message gives, "" for none
    const char* text;            // its text, nullptr when not checked
    // Differs from the number of messages sent where the session limits how many it reports, as
    // with the strangers' hellos.
    std::size_t events = FLOOD;  // how many of them
};

class Flood : public HostilePeer, public ::testing::WithParamInterface<FloodCase> {};

// The peer's hello and 2,000 messages wait in the mailbox before the session starts, so its first
// poll answer holds them all.
TEST_P(Flood, EveryMessageIsHandledAndPollingGoesOn) {
    // The session has not started, so it has posted no hello to pair from. The peer therefore
    // derives the keys directly from the session object's public key and client id.
    const SessionKeys keys =
        derive_session_keys(peer_.private_key, peer_.pairing_key, code_.session_id, peer_.client_id,
                            peer_.public_key, session_->client_id, session_->public_key);
    // Posting the flood can take longer than the stale-message grace on a slow (sanitizer)
    // build; dating it ahead keeps every message fresh for the session started afterwards.
    relay_->set_clock_offset(std::chrono::seconds(60));
    // The hello must be the first message in the mailbox: the session can open the sealed ones
    // after it only once it has accepted this peer and has the keys.
    peer_.post_hello();
    for (int i = 0; i < FLOOD; ++i) {
        const json message = GetParam().message(i, peer_);
        if (message.contains("type")) {
            peer_.post_raw(nlohmann::ordered_json::parse(message.dump()));
        } else {
            peer_.post_raw(
                encrypt_control(keys.control_key, code_.session_id, peer_.client_id, message));
        }
    }
    session_->start();
    const std::string type = GetParam().event;
    // A null text accepts every event of the type, for cases whose texts differ from message to
    // message.
    const auto counted = [&](const RecordedEvent& e) {
        return GetParam().text == nullptr || e.text() == GetParam().text;
    };
    if (!type.empty()) {
        EXPECT_TRUE(events_.wait_for_count(type, GetParam().events, counted, 30s));
    }
    ASSERT_TRUE(events_.wait_for("ready"));
    // Posted after the session has become ready, so it shows that polling continues once the flood
    // has been dealt with.
    peer_.post_raw(encrypt_control(keys.control_key, code_.session_id, peer_.client_id,
                                   sealed("chat", {{"text", "marker"}})));
    ASSERT_TRUE(events_.wait_for(
        "chat",
        [](const RecordedEvent& e) {
            return e.payload.at("message").value("text", "") == "marker";
        },
        30s));
    if (!type.empty()) {
        // Counted again after the marker, so surplus events would show up, not only missing ones.
        // The marker is itself a chat, which makes the Chats case expect 2001 events instead of
        // 2000.
        EXPECT_EQ(events_.count(type, counted), GetParam().events + (type == "chat"));
    }
    // Each flood chat carries its own index as text, so this checks order as well as number. The
    // marker sits behind them at position 2000.
    if (type == "chat") {
        const std::vector<RecordedEvent> chats = events_.matching("chat");
        for (int i = 0; i < FLOOD; ++i)
            EXPECT_EQ(chats.at(static_cast<std::size_t>(i)).payload.at("message").at("text"),
                      std::to_string(i));
    }
    EXPECT_EQ(events_.count("ready"), 1u);
    // Two thousand offers on their own must write nothing: the folder appears only if something is
    // downloaded, and no test step here asks for that.
    EXPECT_FALSE(fs::exists(inbox()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Flood,
    ::testing::Values(
        FloodCase{"Chats",
                  [](int i, const auto&) {
                      return sealed("chat", {{"text", std::to_string(i)}});
                  },
                  "chat", nullptr},
        FloodCase{"Offers",
                  [](int i, const auto&) {
                      // These offers leave out the chunk size, salt and hash, yet each must still
                      // be reported. A new id every time keeps them from counting as repeats of
                      // one offer.
                      return sealed("file_offer", {{"file_id", new_file_id()},
                                                   {"filename", "f" + std::to_string(i)},
                                                   {"size", 1},
                                                   {"chunks", 1}});
                  },
                  "file_offer", nullptr},
        FloodCase{"Declines",
                  [](int, const auto&) {
                      return sealed("file_declined", {{"file_id", new_file_id()}});
                  },
                  "log", "Peer declined a file transfer."},
        FloodCase{"Acknowledgements",
                  [](int i, const auto&) {
                      // No id belongs to a transfer, so these acknowledgements give no event to
                      // wait for. The case passes when the marker chat arrives and the session is
                      // still ready just once.
                      return sealed("file_chunk_ack", {{"file_id", new_file_id()}, {"index", i}});
                  },
                  "", nullptr},
        FloodCase{"UnknownKinds", [](int, const auto&) { return sealed("spam", json::object()); },
                  "log", "Received unknown secure message: spam"},
        FloodCase{"StrangersHellos",
                  [](int, const testing::ScriptedPeer& peer) {
                      // Each proves the code, from a client other than the one already accepted.
                      return json::parse(make_hello(peer.pairing_key, peer.pair_code.session_id,
                                                    new_client_id(), peer.public_key)
                                             .dump());
                  },
                  // One line each, for as many as are told about.
                  "log", "Another peer tried to join this code and was ignored.",
                  MAX_IGNORED_NEWCOMERS}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Markup and placeholders in every text the peer chooses ---------------------------------

struct MarkupCase {
    const char* name;
    json sealed;  // {kind, payload}
    const char* event;
    json expected;  // the event's whole payload
};

class Markup : public HostilePeer, public ::testing::WithParamInterface<MarkupCase> {};

// The core hands every text on exactly as the peer wrote it; showing it safely is the window's job.
TEST_P(Markup, ReachesTheEventUnchanged) {
    start_and_pair();
    peer_.post_sealed(GetParam().sealed);
    const json expected = GetParam().expected;
    // The whole payload is compared, so an added, missing or altered member fails as surely as a
    // changed text. Events that differ are skipped until the wait runs out, and the failure
    // message then shows what was expected.
    const auto arrived = events_.wait_for(
        GetParam().event, [&](const RecordedEvent& e) { return e.payload == expected; });
    EXPECT_TRUE(arrived) << "no " << GetParam().event << " event with " << expected.dump();
}

// Builds both the payload that is sent and the one expected back, so the two sides of a case
// differ only if the session changed something. The id and time are fixed for the same reason.
json chat(const std::string& text, const std::string& name) {
    return {
        {"id", "AAAAAAAAAAAAAAAAAAAAAA"}, {"text", text}, {"display_name", name}, {"sent_at", 1.5}};
}

// A complete offer in which only the file name varies. As with chat, the same call gives the sent
// and the expected object.
json offer_named(const std::string& filename) {
    return {{"file_id", "BBBBBBBBBBBBBBBBBBBBBB"},
            {"filename", filename},
            {"size", 1},
            {"chunks", 1},
            {"chunk_size", MiB},
            {"salt", "AAAAAAAAAAAAAAAAAAAAAA"},
            {"sha256", std::string(64, 'a')},
            {"sent_at", 2.0}};
}

// The control-character text is built with an explicit length of 11 because it contains a zero
// byte; without the length it would end after nine bytes and lose the last two. In the intro cases
// the name appears twice, inside a sentence and alone, so a name such as "{name} %s" must also
// survive being put into the sentence without being expanded itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, Markup,
    ::testing::Values(
        MarkupCase{"ChatBold",
                   sealed("chat", chat("<b>x</b>", "<i>Eve</i>")),
                   "chat",
                   {{"message", chat("<b>x</b>", "<i>Eve</i>")}}},
        MarkupCase{"ChatScriptAndEntities",
                   sealed("chat", chat("<script>alert(1)</script> &amp; &lt;b&gt;",
                                       "</span><a href='javascript:x'>")),
                   "chat",
                   {{"message", chat("<script>alert(1)</script> &amp; &lt;b&gt;",
                                     "</span><a href='javascript:x'>")}}},
        MarkupCase{"ChatControlAndBidi",
                   sealed("chat", chat(std::string("a\nb\r\t\xe2\x80\xaeu\0z", 11), "\x1b[31m")),
                   "chat",
                   {{"message", chat(std::string("a\nb\r\t\xe2\x80\xaeu\0z", 11), "\x1b[31m")}}},
        MarkupCase{"ChatPlaceholders",
                   sealed("chat", chat("{text} %s%n {0} $1", "{name}")),
                   "chat",
                   {{"message", chat("{text} %s%n {0} $1", "{name}")}}},
        MarkupCase{"IntroName",
                   sealed("intro", {{"display_name", "<b>Eve</b>"}}),
                   "peer",
                   {{"text", "Peer identified as <b>Eve</b>."}, {"name", "<b>Eve</b>"}}},
        MarkupCase{"IntroPlaceholder",
                   sealed("intro", {{"display_name", "{name} %s"}}),
                   "peer",
                   {{"text", "Peer identified as {name} %s."}, {"name", "{name} %s"}}},
        MarkupCase{"OfferFilename",
                   sealed("file_offer", offer_named("<img src=x onerror=alert(1)>.txt")),
                   "file_offer",
                   {{"offer", offer_named("<img src=x onerror=alert(1)>.txt")}}},
        MarkupCase{"UnknownKind",
                   sealed("<b>kind</b>", json::object()),
                   "log",
                   {{"text", "Received unknown secure message: <b>kind</b>"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velorin
