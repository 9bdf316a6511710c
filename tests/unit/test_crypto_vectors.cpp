// SPDX-License-Identifier: Apache-2.0
// Known-answer values computed by an independent implementation: every byte must match.

#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velorin/crypto/crypto.hpp"
#include "velorin/crypto/crypto_primitives.hpp"

namespace velorin {
namespace {

using nlohmann::json;

// A missing file names its path instead of failing as unparsable JSON.
const json& vectors() {
    // Parsed on the first call and shared by the tests after that. If loading throws, the static
    // stays uninitialized and the next call tries again, so each test that needs the vectors
    // reports the failure itself.
    static const json loaded = [] {
        const std::string path = std::string(VELORIN_TEST_DATA_DIR) + "/vectors/handshake.json";
        std::ifstream in(path);
        if (!in) {
            throw std::runtime_error("cannot open the known-answer vectors " + path);
        }
        return json::parse(in);
    }();
    return loaded;
}

std::string text(const json& value, const char* key) {
    // A missing key or a value that is not a string throws, so a damaged vector fails the test
    // instead of being compared as empty text.
    return value.at(key).get<std::string>();
}
Bytes hex(const json& value, const char* key) {
    return hex_decode(text(value, key));
}
std::string hex_of(ByteView bytes) {
    return hex_encode(bytes);
}

TEST(CryptoVectors, PairingKeyFromDisplayedCode) {
    for (const json& row : vectors().at("derive_pairing_key")) {
        SCOPED_TRACE(text(row, "display"));
        const PairCode code = parse_pair_code(text(row, "display"));
        // Formatting the parsed code must give back the displayed text, which shows that no
        // character was lost before the key is derived.
        EXPECT_EQ(code.display(), text(row, "display"));
        EXPECT_EQ(hex_of(derive_pairing_key(code)), text(row, "pairing_key_hex"));
    }
}

TEST(CryptoVectors, HelloOfEachSide) {
    const json& hello = vectors().at("hello");
    const std::string session_id = text(hello, "session_id");
    const Bytes pairing_key = hex(hello, "pairing_key_hex");
    for (const auto& [name, side] : hello.at("sides").items()) {
        SCOPED_TRACE(name);
        // Only the private key is loaded; the public key is computed from it and compared with the
        // vector before it goes into the hello.
        const PrivateKey key = PrivateKey::from_raw(hex(side, "private_key_hex"));
        const std::string public_key = public_key_b64(key);
        const std::string client_id = text(side, "client_id");
        EXPECT_EQ(public_key, text(side, "public_key"));
        // Checked apart from the finished hello, so a wrong auth value can be traced either to the
        // MAC's input or to its key.
        EXPECT_EQ(detail::hello_mac_input(session_id, client_id, public_key),
                  text(side, "mac_input"));

        // Kept as ordered_json because the next comparisons are on exact text. Plain json would
        // sort the members and lose the order in which make_hello wrote them.
        const nlohmann::ordered_json made =
            make_hello(pairing_key, session_id, client_id, public_key);
        EXPECT_EQ(made.at("auth").get<std::string>(), text(side, "auth"));
        EXPECT_EQ(ascii_json(made, true), text(side, "hello_json"));
        EXPECT_EQ(ascii_json(made, true), text(side, "hello_body"));
        // Parsing into plain json sorts the members, so verification must not depend on the order
        // they arrived in.
        EXPECT_NO_THROW(
            verify_hello(pairing_key, session_id, json::parse(text(side, "hello_json"))));
    }
}

// Recomputes one side's view of the key schedule step by step and through the public call.
void check_side(const json& row, const json& local, const json& peer, const json& expected) {
    const std::string session_id = text(row, "session_id");
    const Bytes pairing_key = hex(row, "pairing_key_hex");
    const PrivateKey key = PrivateKey::from_raw(hex(local, "private_key_hex"));
    const Bytes peer_raw = b64d(text(peer, "public_key"));

    // Each intermediate value is compared in turn, so the first mismatch shows which step of the
    // schedule went wrong.
    EXPECT_EQ(hex_of(detail::x25519_shared_secret(key.raw(), peer_raw)),
              text(expected, "shared_secret_hex"));
    // The local side's id and key go before the peer's, and the result is compared with the
    // transcript expected for that side.
    const std::string transcript =
        detail::session_transcript(session_id, text(local, "client_id"), text(local, "public_key"),
                                   text(peer, "client_id"), text(peer, "public_key"));
    EXPECT_EQ(transcript, text(expected, "transcript"));
    Bytes salt_input(as_bytes("velorin transcript v1").begin(),
                     as_bytes("velorin transcript v1").end());
    // The pairing key and then the transcript go into the hash, so the salt, and all that is
    // derived from it, depends on both. Changing the order would change each later value.
    salt_input.insert(salt_input.end(), pairing_key.begin(), pairing_key.end());
    salt_input.insert(salt_input.end(), transcript.begin(), transcript.end());
    const Bytes salt = sha256(salt_input);
    EXPECT_EQ(hex_of(salt), text(expected, "salt_hex"));
    EXPECT_EQ(hex_of(detail::hkdf_sha256(detail::x25519_shared_secret(key.raw(), peer_raw), salt,
                                         as_bytes("velorin session keys v1"), 64)),
              text(expected, "material_hex"));

    // The public call gets only the original inputs and none of the values above, so it has to
    // reach the vector's keys through its own steps.
    const SessionKeys keys = derive_session_keys(
        key, pairing_key, session_id, text(local, "client_id"), text(local, "public_key"),
        text(peer, "client_id"), text(peer, "public_key"));
    EXPECT_EQ(hex_of(keys.master_key), text(expected, "master_key_hex"));
    EXPECT_EQ(hex_of(keys.control_key), text(expected, "control_key_hex"));
    EXPECT_EQ(keys.fingerprint, text(expected, "fingerprint"));
}

TEST(CryptoVectors, SessionKeysOnBothSides) {
    for (const json& row : vectors().at("session_keys_cross_side")) {
        SCOPED_TRACE(text(row, "name"));
        {
            SCOPED_TRACE("computed by A");
            // The second check swaps the two sides, so each private key is used once with the
            // other side's public key.
            check_side(row, row.at("side_a"), row.at("side_b"), row.at("computed_by_a"));
        }
        {
            SCOPED_TRACE("computed by B");
            check_side(row, row.at("side_b"), row.at("side_a"), row.at("computed_by_b"));
        }
        // Compares values within the vectors, which check_side has tied to computed ones. A row
        // may state that its sides disagree, so equal fingerprints are not assumed.
        EXPECT_EQ(text(row.at("computed_by_a"), "fingerprint") ==
                      text(row.at("computed_by_b"), "fingerprint"),
                  row.at("equal").get<bool>());
    }
}

TEST(CryptoVectors, EnvelopesSealAndOpenAcrossSides) {
    const json& keys = vectors().at("session_keys_cross_side").at(0);
    const std::string session_id = text(keys, "session_id");
    const Bytes control_key = hex(keys.at("computed_by_a"), "control_key_hex");
    // Stops the test here if the sides disagree, because the loop uses this one key for envelopes
    // sealed by either side.
    ASSERT_EQ(control_key, hex(keys.at("computed_by_b"), "control_key_hex"));

    for (const json& row : vectors().at("envelope_cross_side")) {
        SCOPED_TRACE(text(row, "sealed_by"));
        const json envelope = json::parse(text(row, "envelope_json"));
        const json payload = json::parse(text(row, "payload_json"));
        // The nonce recorded in the vector is passed in; with a random one the ciphertext could
        // not be compared byte for byte.
        const nlohmann::ordered_json sealed =
            encrypt_control(control_key, session_id, text(envelope, "sender"), payload,
                            b64d(text(envelope, "nonce")));
        EXPECT_EQ(ascii_json(sealed, true), text(row, "envelope_json"));
        EXPECT_EQ(decrypt_control(control_key, session_id, envelope), payload);
    }
}

TEST(CryptoVectors, FileKeyOfTheReceiver) {
    const json& row = vectors().at("file_key_cross_side");
    const json& keys = vectors().at("session_keys_cross_side").at(0);
    // The receiver's master key is the one both sides derived.
    EXPECT_EQ(text(row, "master_key_from_b_hex"), text(keys.at("computed_by_b"), "master_key_hex"));
    if (!row.contains("file_id")) {
        // Skipping returns from the test, but the master key comparison above has already run by
        // then.
        GTEST_SKIP() << "the vector names no file_id, so its file key cannot be recomputed";
    }
    EXPECT_EQ(hex_of(derive_file_key(hex(row, "master_key_from_b_hex"), text(row, "file_id"),
                                     b64d(text(row, "offer_salt")))),
              text(row, "file_key_from_b_hex"));
}

}  // namespace
}  // namespace velorin
