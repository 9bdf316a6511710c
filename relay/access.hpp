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
    bool key_matches(std::string_view key) const;

    std::string host_;
    bool loopback_;
    bool open_;
    bool has_key_;
    std::array<unsigned char, 32> key_digest_{};
    mutable std::mutex mutex_;
    TokenValidator validator_;
};

}  // namespace velorin::relay
