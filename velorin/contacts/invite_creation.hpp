// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "velorin/common/events.hpp"
#include "velorin/crypto/crypto.hpp"

namespace velorin {

struct CreatedInvite {
    std::string code;       // the invite text (QVL1-...)
    std::string relay_url;  // the relay the invite names
};

// Asks the API service at `api_url` for relay access for the code's session ID (only the
// session ID leaves the machine) and wraps code and access into a relay invite that also
// carries `api_url`. `relay_url` is used when the answer names no relay. Throws ApiError for a
// failed request and std::runtime_error for an answer that would make an invite parse_invite
// refuses (no or a blank "relay_token", no relay from the answer or `relay_url`) or that lacks
// a usable "expires_at".
CreatedInvite create_invite_via_api(const PairCode& pair_code, std::string_view api_url,
                                    std::string_view relay_url, double timeout_seconds = 20.0);

// The worker behind the window's Create button and `velorin-cli invite`, on the caller's thread:
// create_invite_via_api with the default timeout, then one event, "invite_created" with "code"
// and "relay_url", or "error" with "text" "Invite creation failed: {message}". Never throws.
void create_invite_worker(const PairCode& pair_code, const std::string& api_url,
                          const std::string& relay_url, const EventSink& events);

}  // namespace velorin
