// SPDX-License-Identifier: Apache-2.0
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velorin/crypto/crypto.hpp"

namespace velorin {
namespace {

using nlohmann::json;

// Plays both ends of the handshake: each side has its own client id and key pair, the two share
// one pairing code, and each derives session keys from its private key and the other's public key.
// The tests check that both ends reach the same keys, that a different pairing key or key pair
// changes them, and that unusable public keys are refused. A hello is then built, altered in one
// way at a time and verified, with the exact error text showing which check refused it.
struct Side {
    std::string client_id = new_client_id();
    PrivateKey private_key = create_private_key();
    // Members are initialised in the order they are declared, so this has to stay below
    // private_key, which it reads.
    std::string public_key = public_key_b64(private_key);
};

class Handshake : public testing::Test {
  protected:
    PairCode code_ = generate_pair_code();
    // Derived from code_, and so declared after it. Each test gets a new fixture, and with it a
    // new code and new key pairs.
    SecureBytes pairing_key_ = derive_pairing_key(code_);
    Side a_;
    Side b_;

    // The pairing key is a parameter so that a test can pass a wrong one while the session id
    // stays the same. Swapping local and peer gives the other end's view.
    SessionKeys keys_of(const Side& local, const Side& peer, ByteView key) const {
        return derive_session_keys(local.private_key, key, code_.session_id, local.client_id,
                                   local.public_key, peer.client_id, peer.public_key);
    }
    // Converts the ordered message to plain json, the type that verify_hello is given in these
    // tests; plain json sorts its members, so member order has to be checked on the original.
    json hello_of(const Side& side) const {
        return json(make_hello(pairing_key_, code_.session_id, side.client_id, side.public_key));
    }
};

TEST_F(Handshake, BothSidesDeriveTheSameKeys) {
    ASSERT_NO_THROW(verify_hello(pairing_key_, code_.session_id, hello_of(a_)));
    ASSERT_NO_THROW(verify_hello(pairing_key_, code_.session_id, hello_of(b_)));
    const SessionKeys on_a = keys_of(a_, b_, pairing_key_);
    const SessionKeys on_b = keys_of(b_, a_, pairing_key_);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both operands, here key bytes,
    // when it fails.
    EXPECT_TRUE(on_a.master_key == on_b.master_key);
    EXPECT_TRUE(on_a.control_key == on_b.control_key);
    EXPECT_EQ(on_a.fingerprint, on_b.fingerprint);
    EXPECT_EQ(on_a.master_key.size(), 32u);
    // The two keys must differ, so that one never stands in for the other.
    EXPECT_FALSE(on_a.master_key == on_a.control_key);
    EXPECT_EQ(on_a.fingerprint.size(), 12u);
    EXPECT_EQ(on_a.fingerprint.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}

TEST_F(Handshake, KeysDependOnThePairingKeyAndEveryNewKeyPair) {
    const SessionKeys honest = keys_of(a_, b_, pairing_key_);
    const SecureBytes other_key = derive_pairing_key(generate_pair_code());
    EXPECT_NE(keys_of(a_, b_, other_key).fingerprint, honest.fingerprint);
    Side next;
    // Keeping the same client id leaves the new key pair as the only difference, so a changed
    // fingerprint can come only from it.
    next.client_id = b_.client_id;
    EXPECT_NE(keys_of(a_, next, pairing_key_).fingerprint, honest.fingerprint);
}

TEST_F(Handshake, RefusesUnusablePeerKeys) {
    struct Case {
        const char* name;
        std::string public_key;
        const char* error;
    };
    // The usable length is 32 bytes, so 31 and 33 test both sides of it. A lone "A" carries 6
    // bits, too few for one byte. The last two cases have the right length and get past decoding,
    // so they fail later, with the other message.
    const Case cases[] = {
        {"not_base64", "!!!!", "Invalid peer public key."},
        {"truncated_group", "A", "Invalid peer public key."},
        {"31_bytes", b64e(Bytes(31, 7)), "Invalid peer public key."},
        {"33_bytes", b64e(Bytes(33, 7)), "Invalid peer public key."},
        // Small-order points make the shared secret all zeros, which OpenSSL refuses.
        {"all_zero_point", b64e(Bytes(32, 0)), "Key agreement failed."},
        {"point_of_order_one", b64e(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         "Key agreement failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the public key is replaced; the client id stays a normal one, so it cannot be the
        // cause of the refusal.
        Side peer;
        peer.public_key = c.public_key;
        try {
            keys_of(a_, peer, pairing_key_);
            ADD_FAILURE() << "derived keys";
        } catch (const CryptoError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

TEST_F(Handshake, HelloHasItsWireMembersInOrder) {
    // Kept as ordered_json, which remembers insertion order; plain json would list the members
    // alphabetically and this test could not see their order.
    const nlohmann::ordered_json hello =
        make_hello(pairing_key_, code_.session_id, a_.client_id, a_.public_key);
    std::string keys;
    for (const auto& [key, value] : hello.items()) {
        keys += key + " ";
    }
    EXPECT_EQ(keys, "type version sender public_key auth ");
    // 43 characters are 32 bytes in base64 without padding: 256 bits at 6 per character, rounded
    // up.
    EXPECT_EQ(hello.at("auth").get<std::string>().size(), 43u);
    EXPECT_EQ(a_.public_key.size(), 43u);
}

struct HelloCase {
    const char* name;
    // May change any of the three inputs to verify_hello in place: the message, the session id it
    // is checked against, or the pairing key.
    std::function<void(json&, std::string& session_id, SecureBytes& key)> alter;
    const char* error;  // nullptr: verifies
};

constexpr const char* NOT_HELLO = "Not a hello message.";
constexpr const char* VERSION = "Unsupported protocol version.";
constexpr const char* PROOF = "The peer did not prove they know the pairing code.";
constexpr const char* PEER_KEY = "Invalid peer public key.";

TEST_F(Handshake, VerifyHelloChecksInOrder) {
    // A hello whose proof is honest but whose key text carries 31 bytes.
    const std::string short_key = b64e(Bytes(31, 9));
    // The proof is made over the short key itself. Putting that key into a finished hello would
    // break the proof, and the case would end in PROOF instead of PEER_KEY.
    const json short_key_hello =
        json(make_hello(pairing_key_, code_.session_id, a_.client_id, short_key));

    // The version has to be a number equal to 1: 1.0 passes, while true, "1" and 1.5 do not. The
    // case with both a wrong type and a wrong version expects NOT_HELLO, which fixes the type
    // check as the earlier one.
    const HelloCase cases[] = {
        {"untouched", [](json&, std::string&, SecureBytes&) {}, nullptr},
        {"relay_members_ignored",
         [](json& m, std::string&, SecureBytes&) {
             // Members that make_hello does not write must not disturb verification.
             m["seq"] = 4;
             m["received_at"] = 1766257123.5;
         },
         nullptr},
        {"version_as_float", [](json& m, std::string&, SecureBytes&) { m["version"] = 1.0; },
         nullptr},
        {"secure_with_wrong_version",
         [](json& m, std::string&, SecureBytes&) {
             m["type"] = "secure";
             m["version"] = 2;
         },
         NOT_HELLO},
        {"type_missing", [](json& m, std::string&, SecureBytes&) { m.erase("type"); }, NOT_HELLO},
        {"type_not_text", [](json& m, std::string&, SecureBytes&) { m["type"] = 1; }, NOT_HELLO},
        {"not_an_object", [](json& m, std::string&, SecureBytes&) { m = json::array({"hello"}); },
         NOT_HELLO},
        {"version_2", [](json& m, std::string&, SecureBytes&) { m["version"] = 2; }, VERSION},
        {"version_text", [](json& m, std::string&, SecureBytes&) { m["version"] = "1"; }, VERSION},
        {"version_true", [](json& m, std::string&, SecureBytes&) { m["version"] = true; }, VERSION},
        {"version_fraction", [](json& m, std::string&, SecureBytes&) { m["version"] = 1.5; },
         VERSION},
        {"version_missing", [](json& m, std::string&, SecureBytes&) { m.erase("version"); },
         VERSION},
        {"auth_altered",
         [](json& m, std::string&, SecureBytes&) {
             std::string auth = m["auth"].get<std::string>();
             // Picks a letter that differs from the present one, so the proof is altered whatever
             // its random value, and its length stays 43.
             auth[5] = auth[5] == 'A' ? 'B' : 'A';
             m["auth"] = auth;
         },
         PROOF},
        {"auth_missing", [](json& m, std::string&, SecureBytes&) { m.erase("auth"); }, PROOF},
        {"auth_truncated",
         [](json& m, std::string&, SecureBytes&) {
             // One character short of the full 43, so a matching beginning is not enough.
             m["auth"] = m["auth"].get<std::string>().substr(0, 42);
         },
         PROOF},
        {"sender_altered", [](json& m, std::string&, SecureBytes&) { m["sender"] = "AAAAAAAA"; },
         PROOF},
        {"public_key_swapped",
         [this](json& m, std::string&, SecureBytes&) { m["public_key"] = b_.public_key; }, PROOF},
        {"other_session_same_secret",
         [](json&, std::string& session_id, SecureBytes&) { session_id = "AAAAAAAAAA"; }, PROOF},
        {"other_pairing_key",
         [](json&, std::string&, SecureBytes& key) {
             // The session id stays the same here, so the key alone makes the proof fail.
             key = derive_pairing_key(generate_pair_code());
         },
         PROOF},
        {"proven_31_byte_key", [&](json& m, std::string&, SecureBytes&) { m = short_key_hello; },
         PEER_KEY},
    };
    for (const HelloCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The message, session id and key are fresh copies for each case, so one alteration cannot
        // reach the next.
        json message = hello_of(a_);
        std::string session_id = code_.session_id;
        SecureBytes key = pairing_key_;
        c.alter(message, session_id, key);
        if (c.error == nullptr) {
            EXPECT_NO_THROW(verify_hello(key, session_id, message));
            continue;
        }
        try {
            verify_hello(key, session_id, message);
            // Reached only if nothing was thrown; without it, a hello that wrongly verifies would
            // pass unnoticed.
            ADD_FAILURE() << "verified";
        } catch (const CryptoError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

}  // namespace
}  // namespace velorin
