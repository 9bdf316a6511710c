// SPDX-License-Identifier: Apache-2.0
#pragma once

// Invites: the one pasteable text two people use to meet on the relay. Either a relay invite,
// "QVL1-" followed by b64e of the canonical JSON of the pairing code and the relay access the
// API service issued, or a bare "VL1-..." pairing code for a relay that needs no token.
// Stateless; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velorin/common/errors.hpp"
#include "velorin/crypto/crypto.hpp"

namespace velorin {

inline constexpr const char* INVITE_PREFIX = "QVL1";

// A parsed invite. One from a bare pairing code has only `pair_code` set.
struct PairInvite {
    PairCode pair_code{};
    std::string relay_url{};      // empty: use the configured relay
    std::string relay_token{};    // empty for a bare pairing code
    std::string api_url{};        // empty: use the configured API service
    std::string contact_token{};  // renews relay access for a saved contact; may be empty
    std::optional<std::int64_t> expires_at{};          // relay token expiry, Unix seconds
    std::optional<std::int64_t> contact_expires_at{};  // contact token expiry; carried only

    bool operator==(const PairInvite&) const = default;
};

// "QVL1-" + b64e(canonical_json(payload)) with "v" 1, "pair", the trimmed "relay_url" and
// "relay_token" always, and "api_url", "contact_token", "expires_at" and "contact_expires_at"
// only when non-empty or given. Validates nothing.
std::string create_relay_invite(const PairCode& pair_code, std::string_view relay_url,
                                std::string_view relay_token, std::string_view api_url = {},
                                std::string_view contact_token = {},
                                std::optional<std::int64_t> expires_at = std::nullopt,
                                std::optional<std::int64_t> contact_expires_at = std::nullopt);

// Either form, surrounding white space ignored, the prefix in any letter case. Throws
// InputError with a message for people: the pairing code's own messages, or that the invite is
// unreadable, of an unsupported format, lacks relay access details, or has a bad expiry time.
PairInvite parse_invite(std::string_view text);

// parse_invite's own messages.
inline constexpr const char* INVITE_UNREADABLE =
    "This invite could not be read. Paste the full invite that starts with QVL1.";
inline constexpr const char* INVITE_UNSUPPORTED =
    "This invite has a format that this version of Velorin Transfer does not support.";
inline constexpr const char* INVITE_MISSING_ACCESS =
    "This invite lacks the relay access details. Ask for a new invite.";
inline constexpr const char* INVITE_BAD_EXPIRY =
    "This invite has an expiry time that is not a whole number.";

}  // namespace velorin
