// SPDX-License-Identifier: Apache-2.0
#pragma once

// Who may use the relay routes of a session: anyone (with --open, or on a loopback address with
// neither a relay key nor a token validator), holders of the relay key, or holders of a token that
// the installed validator accepts for that session ID.

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "relay/relay_server.hpp"

namespace velorin::relay {

inline constexpr const char* RELAY_KEY_HEADER = "X-Velorin-Relay-Key";
inline constexpr const char* RELAY_TOKEN_HEADER = "X-Velorin-Relay-Token";

// A configured key, kept as its digest so that every comparison takes the same time whatever the
// length of the guess.
class KeyDigest {
  public:
    explicit KeyDigest(std::string_view key);
    bool matches(std::string_view guess) const;

  private:
    std::array<unsigned char, 32> digest_;
};

class AccessPolicy {
  public:
    AccessPolicy(const std::string& host, const std::string& relay_key, bool open);

    void set_token_validator(TokenValidator validator);

    // Throws std::runtime_error when the server would be reachable from other machines with no
    // access rule at all.
    void check_exposure() const;

    bool allows(const std::optional<std::string>& key, const std::optional<std::string>& token,
                const std::string& session_id) const;

  private:
    std::string host_;
    bool loopback_;
    bool open_;
    std::optional<KeyDigest> key_;
    mutable std::mutex mutex_;
    TokenValidator validator_;
};

}  // namespace velorin::relay
