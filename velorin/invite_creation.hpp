#pragma once

#include <string>
#include <string_view>

#include "velorin/crypto.hpp"

namespace velorin {

struct CreatedInvite {
    std::string code;       // the invite text (QVL1-...)
    std::string relay_url;  // the relay the invite names
};

// Asks the API service at `api_url` for relay access for the code's session ID (only the
// session ID leaves the machine) and wraps code and access into a relay invite that also
// carries `api_url`. `relay_url` is used when the answer names no relay. Throws ApiError for a
// failed request and std::runtime_error for an answer without "relay_token" or a usable
// "expires_at"; callers prefix "Invite creation failed: ".
CreatedInvite create_invite_via_api(const PairCode& pair_code, std::string_view api_url,
                                    std::string_view relay_url, double timeout_seconds = 20.0);

}  // namespace velorin
