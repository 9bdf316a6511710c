// SPDX-License-Identifier: Apache-2.0
#include <optional>

#include "velorin/common/lenient_json.hpp"
#include "velorin/crypto/crypto.hpp"
#include "velorin/crypto/crypto_primitives.hpp"

namespace velorin {
namespace {

using nlohmann::json;

// Seals JSON payloads into control envelopes and opens them again. Both directions build their
// associated data here, so an envelope opens only with the sender and session ID it was sealed
// with. decrypt_control checks the type, lets _open decode, decrypt and parse, and looks at the
// payload's shape last. _open reports its failures as nullopt, which becomes a single message that
// does not tell which step failed.
std::string _envelope_aad(std::string_view session_id, std::string_view sender) {
    return canonical_json(json{{"sender", std::string(sender)},
                               {"session_id", std::string(session_id)},
                               {"type", "secure"}});
}

// Everything between the envelope's members and the parsed payload; nullopt on any failure.
std::optional<json> _open(ByteView control_key, std::string_view session_id, const json& message) {
    const json* nonce_text = json_member(message, "nonce");
    const json* sealed_text = json_member(message, "ciphertext");
    if (nonce_text == nullptr || !nonce_text->is_string() || sealed_text == nullptr ||
        !sealed_text->is_string()) {
        return std::nullopt;
    }
    Bytes nonce;
    Bytes sealed;
    std::string aad;
    try {
        nonce = b64d(nonce_text->get_ref<const std::string&>());
        sealed = b64d(sealed_text->get_ref<const std::string&>());
        // The sender is what the message claims, while the session ID is the caller's own. If
        // either differs from the sealing side's, the tag check fails.
        aad = _envelope_aad(session_id, member_text(message, "sender"));
    } catch (const DecodeError&) {
        return std::nullopt;
    }
    // This must come before the split below: with fewer than 16 bytes the unsigned subtraction
    // would wrap. Exactly 16 bytes pass and give an empty ciphertext.
    if (nonce.size() != GCM_NONCE_SIZE || sealed.size() < GCM_TAG_SIZE) {
        return std::nullopt;
    }
    const ByteView all = sealed;
    const ByteView ciphertext = all.first(all.size() - GCM_TAG_SIZE);
    Bytes plaintext(ciphertext.size());
    // The plaintext buffer needs its full size beforehand, as only a raw pointer is passed.
    // Nothing in it is used unless the tag matches.
    if (!detail::gcm_open(control_key, nonce, as_bytes(aad), ciphertext, all.last(GCM_TAG_SIZE),
                          plaintext.data())) {
        return std::nullopt;
    }
    const std::string_view text = as_text(plaintext);
    // A leading byte-order mark is not JSON text, although the parser would skip it.
    if (!is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF")) {
        return std::nullopt;
    }
    json payload = parse_outside_json(text);
    if (payload.is_discarded()) {
        return std::nullopt;
    }
    return payload;
}

}  // namespace

nlohmann::ordered_json encrypt_control(ByteView control_key, std::string_view session_id,
                                       std::string_view sender, const json& payload) {
    // A fresh nonce for each call, since repeating one under the same key breaks GCM.
    std::uint8_t nonce[GCM_NONCE_SIZE];
    detail::fill_random(nonce, sizeof nonce);
    return encrypt_control(control_key, session_id, sender, payload, ByteView(nonce));
}

nlohmann::ordered_json encrypt_control(ByteView control_key, std::string_view session_id,
                                       std::string_view sender, const json& payload,
                                       ByteView nonce) {
    const std::string plaintext = canonical_json(payload);
    const std::string aad = _envelope_aad(session_id, sender);
    // GCM ciphertext is as long as its plaintext, so a 20-byte payload takes 36 bytes with the tag
    // starting at offset 20. _open relies on this layout.
    Bytes sealed(plaintext.size() + GCM_TAG_SIZE);
    detail::gcm_seal(control_key, nonce, as_bytes(aad), as_bytes(plaintext), sealed.data(),
                     sealed.data() + plaintext.size());

    // ordered_json keeps insertion order, so the order of these assignments is the wire order.
    nlohmann::ordered_json envelope;
    envelope["type"] = "secure";
    envelope["version"] = PROTOCOL_VERSION;
    envelope["sender"] = std::string(sender);
    envelope["nonce"] = b64e(nonce);
    envelope["ciphertext"] = b64e(sealed);
    return envelope;
}

json decrypt_control(ByteView control_key, std::string_view session_id, const json& message) {
    const json* type = json_member(message, "type");
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "secure") {
        throw CryptoError("Not a secure message.");
    }
    std::optional<json> payload = _open(control_key, session_id, message);
    // This tests the optional, not the JSON value: a payload that parsed to null passes here and
    // is refused by the object check.
    if (!payload) {
        throw CryptoError("Could not decrypt secure message.");
    }
    if (!payload->is_object()) {
        throw CryptoError("Secure message payload was not an object.");
    }
    return std::move(*payload);
}

}  // namespace velorin
