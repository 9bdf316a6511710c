// SPDX-License-Identifier: Apache-2.0
#pragma once

// The API service beside the relay: relay access for new invites ("/v1/invites"), renewed access
// for saved contacts ("/v1/contacts/refresh") and published client updates ("/v1/updates/...").
// Every JSON answer carries "ok"; failures read {"ok": false, "error": "..."}. No token or secret
// ever reaches an answer's error text or the request log.

#include <functional>
#include <memory>
#include <string>

#include "relay/address_shares.hpp"
#include "relay/http/router.hpp"
#include "relay/relay_server.hpp"

namespace velorin::relay {

inline constexpr const char* INVITE_KEY_HEADER = "X-Velorin-Invite-Key";

class ApiService {
  public:
    // Loads (or creates) the token secret and the update signing key of `options`. Throws
    // std::runtime_error when either cannot be used.
    explicit ApiService(const ServerOptions& options);
    ~ApiService();
    ApiService(const ApiService&) = delete;
    ApiService& operator=(const ApiService&) = delete;

    // Invites count against the inviting address's sessions in `shares` (null: they do not).
    void set_address_shares(AddressShares* shares);
    // Accepts an unexpired relay token issued for exactly that session ID.
    TokenValidator relay_token_validator() const;

    // `relay_url` gives the relay base URL that answers name when no public URL was configured.
    // The service must outlive the router.
    void register_routes(http::Router& router, std::function<std::string()> relay_url);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velorin::relay
