// SPDX-License-Identifier: Apache-2.0
#include <openssl/crypto.h>

#include "velorin/common/lenient_json.hpp"
#include "velorin/crypto/crypto.hpp"
#include "velorin/crypto/crypto_primitives.hpp"

namespace velorin {
namespace {

using nlohmann::json;

// Runs the key exchange between two peers who share a pairing key. Each side sends a hello whose
// MAC under that key covers its session, client ID, X25519 public key and protocol version. The
// receiver checks it with verify_hello and then calls derive_session_keys, which does not repeat
// the MAC check, so that order matters. The derivation mixes the X25519 secret with the pairing
// key and a transcript of both peers, and both sides arrive at the same keys and fingerprint.
std::string _hello_mac(ByteView pairing_key, std::string_view session_id,
                       std::string_view client_id, std::string_view public_key) {
    return b64e(detail::hmac_sha256(
        pairing_key, as_bytes(detail::hello_mac_input(session_id, client_id, public_key))));
}

json _peer_entry(std::string_view client_id, std::string_view public_key) {
    return json{{"client_id", std::string(client_id)}, {"public_key", std::string(public_key)}};
}

// Compares as a double, so both 1 and 1.0 pass, while the string "1" and true do not, since JSON
// booleans are not numbers here.
bool _equals_one(const json* value) {
    return value != nullptr && value->is_number() && value->get<double>() == 1.0;
}

}  // namespace

namespace detail {

// Maker and verifier of a hello both take their MAC input from here. Canonical JSON makes the
// bytes independent of the member order in the message that was sent.
std::string hello_mac_input(std::string_view session_id, std::string_view client_id,
                            std::string_view public_key) {
    return canonical_json(json{{"client_id", std::string(client_id)},
                               {"public_key", std::string(public_key)},
                               {"session_id", std::string(session_id)},
                               {"version", PROTOCOL_VERSION}});
}

std::string session_transcript(std::string_view session_id, std::string_view local_client_id,
                               std::string_view local_public_key, std::string_view peer_client_id,
                               std::string_view peer_public_key) {
    json local = _peer_entry(local_client_id, local_public_key);
    json peer = _peer_entry(peer_client_id, peer_public_key);
    // string_view compares as unsigned bytes, which for UTF-8 is character-code order.
    json peers =
        peer_client_id < local_client_id ? json::array({peer, local}) : json::array({local, peer});
    return canonical_json(json{{"peers", peers}, {"session_id", std::string(session_id)}});
}

}  // namespace detail

PrivateKey PrivateKey::from_raw(ByteView raw) {
    if (raw.size() != detail::KEY_SIZE) {
        throw std::invalid_argument("An X25519 private key is 32 bytes.");
    }
    return PrivateKey(SecureBytes(raw));
}

PrivateKey create_private_key() {
    // The key is drawn into a SecureBytes, so this temporary copy is wiped when the function
    // returns.
    SecureBytes raw(detail::KEY_SIZE);
    detail::fill_random(raw.data(), raw.size(), true);
    return PrivateKey::from_raw(raw);
}

std::string public_key_b64(const PrivateKey& private_key) {
    return b64e(detail::x25519_public_key(private_key.raw()));
}

nlohmann::ordered_json make_hello(ByteView pairing_key, std::string_view session_id,
                                  std::string_view client_id, std::string_view public_key) {
    nlohmann::ordered_json hello;
    hello["type"] = "hello";
    hello["version"] = PROTOCOL_VERSION;
    hello["sender"] = std::string(client_id);
    hello["public_key"] = std::string(public_key);
    hello["auth"] = _hello_mac(pairing_key, session_id, client_id, public_key);
    return hello;
}

void verify_hello(ByteView pairing_key, std::string_view session_id, const json& message) {
    const json* type = json_member(message, "type");
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "hello") {
        throw CryptoError("Not a hello message.");
    }
    if (!_equals_one(json_member(message, "version"))) {
        throw CryptoError("Unsupported protocol version.");
    }
    const std::string sender = member_text(message, "sender");
    const std::string public_key = member_text(message, "public_key");
    const std::string auth = member_text(message, "auth");

    // Stays empty if the MAC input cannot be built. The empty check below is then what rejects the
    // message, as an empty auth would otherwise match in length and content.
    std::string expected;
    try {
        expected = _hello_mac(pairing_key, session_id, sender, public_key);
    } catch (const DecodeError&) {
        // A member that is not valid UTF-8 cannot have been proven by an honest peer.
    }
    // CRYPTO_memcmp reads the same number of bytes from both strings, so the lengths have to be
    // compared first. Its running time does not show where they differ.
    if (expected.empty() || expected.size() != auth.size() ||
        CRYPTO_memcmp(expected.data(), auth.data(), auth.size()) != 0) {
        throw CryptoError("The peer did not prove they know the pairing code.");
    }
    // Reached only once the MAC matches, so this error means a peer that knows the pairing key
    // sent a public key that does not decode to 32 bytes.
    try {
        if (b64d(public_key).size() == detail::KEY_SIZE) {
            return;
        }
    } catch (const DecodeError&) {
    }
    throw CryptoError("Invalid peer public key.");
}

SessionKeys derive_session_keys(const PrivateKey& private_key, ByteView pairing_key,
                                std::string_view session_id, std::string_view local_client_id,
                                std::string_view local_public_key, std::string_view peer_client_id,
                                std::string_view peer_public_key) {
    Bytes peer_raw;
    // A decoding failure leaves peer_raw empty, and the size check then reports it like a key of
    // the wrong length.
    try {
        peer_raw = b64d(peer_public_key);
    } catch (const DecodeError&) {
    }
    if (peer_raw.size() != detail::KEY_SIZE) {
        throw CryptoError("Invalid peer public key.");
    }
    const SecureBytes shared = detail::x25519_shared_secret(private_key.raw(), peer_raw);

    const std::string transcript = detail::session_transcript(
        session_id, local_client_id, local_public_key, peer_client_id, peer_public_key);
    // Both peers must feed these parts in the same order. The pairing key in the salt means that
    // the X25519 secret alone does not determine the session keys.
    Sha256 salt_hash;
    salt_hash.update(as_bytes("velorin transcript v1"));
    salt_hash.update(pairing_key);
    salt_hash.update(as_bytes(transcript));
    const Bytes salt = salt_hash.finish();

    const SecureBytes material = detail::hkdf_sha256(
        shared, salt, as_bytes("velorin session keys v1"), 2 * detail::KEY_SIZE);
    const ByteView all = material;

    Sha256 fingerprint_hash;
    fingerprint_hash.update(salt);
    fingerprint_hash.update(all);
    // The halves are not swapped by role: both peers get the same 32 bytes in the same field. The
    // fingerprint keeps 12 base64 characters, which is 72 bits of the hash.
    return SessionKeys{SecureBytes(all.first(detail::KEY_SIZE)),
                       SecureBytes(all.last(detail::KEY_SIZE)),
                       b64e(fingerprint_hash.finish()).substr(0, 12)};
}

}  // namespace velorin
