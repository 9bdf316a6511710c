// SPDX-License-Identifier: Apache-2.0
#pragma once

// Access tokens that the API service issues: a relay token opens the relay routes of one session
// ID until it expires; a contact token lets a saved contact ask for a fresh relay token. Both
// read "{b64e(payload)}.{b64e(HMAC-SHA256(secret, b64e(payload)))}", the payload being the
// canonical JSON of {"exp", "kind", "nonce", "sid"}. The MAC covers the encoded text exactly as
// sent, so no second spelling of a token verifies.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "velorin/crypto/secure_bytes.hpp"

namespace velorin::relay {

enum class TokenKind { relay, contact };

struct TokenClaims {
    TokenKind kind;
    std::string session_id;
    std::int64_t expires_at;  // Unix seconds; valid while the clock reads less

    bool expired(std::int64_t now) const { return now >= expires_at; }
};

inline constexpr std::size_t TOKEN_SECRET_BYTES = 32;
inline constexpr std::size_t MAX_TOKEN_LENGTH = 512;

class TokenSigner {
  public:
    // Throws std::invalid_argument for a secret shorter than TOKEN_SECRET_BYTES.
    explicit TokenSigner(SecureBytes secret);

    std::string issue(TokenKind kind, std::string_view session_id, std::int64_t expires_at) const;

    // The claims of an authentic token of `kind`, expired or not; nothing for anything else (a
    // token of the other kind included).
    std::optional<TokenClaims> open(std::string_view token, TokenKind kind) const;

  private:
    std::string _mac_text(std::string_view payload_text) const;

    SecureBytes secret_;
    // Fetched once: every relay request checks a token.
    std::shared_ptr<EVP_MAC> hmac_;
};

// Reads the server secret, or creates the file with TOKEN_SECRET_BYTES random bytes (mode 0600,
// never through a symbolic link) when it does not exist. Throws std::runtime_error for a file
// that is not a regular file, that group or others may read or write, or that holds fewer than
// TOKEN_SECRET_BYTES bytes; the message names the path, never the content.
SecureBytes load_or_create_token_secret(const std::filesystem::path& path);

std::int64_t unix_now();

}  // namespace velorin::relay
