// SPDX-License-Identifier: Apache-2.0
#pragma once

// Keys of direct links, derived from the session's master key. A link's pre-shared key depends on
// who dialed whom, so a dial that reaches its own listener (the same port on the peer's loopback,
// say) offers a key that listener does not accept.

#include <string>
#include <string_view>

#include "velorin/common/encoding.hpp"
#include "velorin/crypto/secure_bytes.hpp"

namespace velorin {

inline constexpr const char* DIRECT_LINK_LABEL = "velorin direct link v1";
inline constexpr const char* DIRECT_MACHINE_LABEL = "velorin direct machine v1";

struct LinkPsk {
    SecureBytes key;  // 32 bytes: the TLS 1.3 external pre-shared key
    Bytes identity;   // 16 bytes: the PSK identity the dialer names in its hello
};

// HKDF-SHA256: input the master key, salt the session ID, info DIRECT_LINK_LABEL followed by
// canonical_json({"dialer": dialer_id, "listener": listener_id}); 48 bytes, the key then the
// identity. Throws std::invalid_argument when the two client IDs are equal: such a link could
// complete with itself.
LinkPsk derive_link_psk(ByteView master_key, std::string_view session_id,
                        std::string_view dialer_id, std::string_view listener_id);

// What a side says about its machine: b64e of the first 16 bytes of HMAC-SHA256 of the machine
// ID, keyed with HKDF(master key, salt session ID, info DIRECT_MACHINE_LABEL). Equal tokens mean
// one machine; a token says nothing else, and differs in every session. Empty for an empty ID.
std::string machine_token(ByteView master_key, std::string_view session_id,
                          std::string_view machine_id);

}  // namespace velorin
