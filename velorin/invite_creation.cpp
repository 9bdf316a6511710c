/*
 * Turns a pair code into a relay invite: one call to the API service obtains the relay access, the
 * answer is checked for a token and an expiry, and `create_relay_invite` packs it all into text.
 * Nothing is returned unless each of these steps succeeds.
 */
#include "velorin/invite_creation.hpp"

#include <optional>
#include <stdexcept>

#include "velorin/api_client.hpp"
#include "velorin/invite.hpp"
#include "velorin/values.hpp"

namespace velorin {

CreatedInvite create_invite_via_api(const PairCode& pair_code, std::string_view api_url,
                                    std::string_view relay_url, double timeout_seconds) {
    const nlohmann::json answer =
        ApiClient(api_url, timeout_seconds).create_invite(pair_code.session_id);

    const std::string answered_relay = _member_text(answer, "relay_url");
    const std::string invite_relay = trim_text(answered_relay.empty() ? relay_url : answered_relay);

    const nlohmann::json* relay_token = _member(answer, "relay_token");
    if (relay_token == nullptr) {
        throw std::runtime_error("The API service sent no relay token.");
    }
    // The relay expiry must be there as an integer, whereas "contact_expires_at" is passed on
    // below as an empty optional when it yields none.
    const std::optional<std::int64_t> expiry = _optional_int(_member(answer, "expires_at"));
    if (!expiry) {
        throw std::runtime_error("The API service sent no usable relay token expiry.");
    }
    const std::string code =
        create_relay_invite(pair_code, invite_relay, _as_text(*relay_token), api_url,
                            _member_text(answer, "contact_token"), expiry,
                            _optional_int(_member(answer, "contact_expires_at")));
    return {code, answered_relay.empty() ? std::string(relay_url) : answered_relay};
}

}  // namespace velorin
