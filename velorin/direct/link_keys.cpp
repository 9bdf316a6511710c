// SPDX-License-Identifier: Apache-2.0
#include "velorin/direct/link_keys.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "velorin/crypto/crypto_primitives.hpp"

namespace velorin {

// Turns a session's master key into two unrelated values by giving HKDF different info labels: the
// pre-shared key pair of one link direction, and a token that compares machines without showing
// their IDs. Both use the session ID as salt, so neither carries over to another session.
LinkPsk derive_link_psk(ByteView master_key, std::string_view session_id,
                        std::string_view dialer_id, std::string_view listener_id) {
    if (dialer_id == listener_id)
        throw std::invalid_argument("A direct link needs two different client IDs.");
    // JSON quoting keeps the two IDs apart, so "ab" with "c" and "a" with "bc" give different
    // info; swapping the roles changes it too.
    const std::string roles = canonical_json(
        nlohmann::json{{"dialer", std::string(dialer_id)}, {"listener", std::string(listener_id)}});
    const std::string info = std::string(DIRECT_LINK_LABEL) + roles;
    const SecureBytes material =
        detail::hkdf_sha256(master_key, as_bytes(session_id), as_bytes(info), 48);
    LinkPsk psk;
    psk.key = SecureBytes(ByteView(material.data(), 32));
    psk.identity.assign(material.data() + 32, material.data() + 48);
    return psk;
}

std::string machine_token(ByteView master_key, std::string_view session_id,
                          std::string_view machine_id) {
    // Without this, all machines that have no ID would share one token and look like the same
    // machine.
    if (machine_id.empty())
        return {};
    const SecureBytes key =
        detail::hkdf_sha256(master_key, as_bytes(session_id), as_bytes(DIRECT_MACHINE_LABEL), 32);
    const Bytes mac = detail::hmac_sha256(key, as_bytes(machine_id));
    return b64e(ByteView(mac.data(), 16));
}

}  // namespace velorin
