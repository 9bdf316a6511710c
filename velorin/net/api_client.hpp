// SPDX-License-Identifier: Apache-2.0
#pragma once

// The client of the API service beside the relay: relay access for a new invite, renewed access
// for a saved contact, and client updates. Every operation is one blocking request, never
// retried; a failure is an ApiError whose message is for people. Up to 5 redirects are
// followed, to http or https only and never from https to http. Holds only its base URL and
// time-out; callers make a fresh client per operation, on the thread that uses it.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velorin/common/encoding.hpp"
#include "velorin/common/errors.hpp"

namespace velorin {

class ApiClient {
  public:
    static constexpr std::string_view USER_AGENT = "VelorinTransfer/0.1";

    // Every trailing "/" of `base_url` is dropped. The time-out bounds connecting and each wait
    // for data.
    explicit ApiClient(std::string_view base_url, double timeout_seconds = 20.0);

    const std::string& base_url() const { return base_url_; }
    double timeout() const { return timeout_; }

    // POST /v1/invites {"session_id": ...}: "relay_token", "expires_at" and optionally
    // "relay_url", "contact_token", "contact_expires_at". Only the session ID leaves the machine.
    nlohmann::json create_invite(std::string_view session_id) const;
    // POST /v1/contacts/refresh {"contact_token": ...}: "relay_token" and optionally
    // "relay_url", "expires_at".
    nlohmann::json refresh_contact(std::string_view contact_token) const;
    // GET /v1/updates/{platform}?version=...: "update_available", "latest_version", "sha256".
    nlohmann::json check_update(std::string_view platform, std::string_view current_version) const;
    // Far above any real program, so only a hostile or broken service reaches it.
    static constexpr std::size_t MAX_UPDATE_BYTES = 1024ULL * 1024 * 1024;

    // GET /v1/updates/{platform}/download: the update file, uninterpreted. An answer larger than
    // `max_bytes` fails with ApiError rather than filling memory.
    Bytes download_update(std::string_view platform,
                          std::size_t max_bytes = MAX_UPDATE_BYTES) const;

  private:
    // The whole answer object of a JSON request; without a payload no body is sent. Throws
    // ApiError for an error status, an unreachable service, a body that is not a JSON object and
    // an object whose "ok" is missing or empty-like.
    nlohmann::json _request_json(const std::string& method, const std::string& path,
                                 const nlohmann::ordered_json* payload) const;
    // The raw body of a successful answer; the same two transport failures.
    Bytes _request_raw(const std::string& method, const std::string& path,
                       std::size_t max_bytes) const;

    std::string base_url_;
    double timeout_;
};

}  // namespace velorin
