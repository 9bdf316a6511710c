// SPDX-License-Identifier: Apache-2.0
#include "velorin/contacts/invite_creation.hpp"

#include <exception>
#include <optional>
#include <stdexcept>

#include "velorin/common/lenient_json.hpp"
#include "velorin/contacts/invite.hpp"
#include "velorin/net/api_client.hpp"

namespace velorin {

// Turns the API service's answer into invite text and reports the outcome as an event. The first
// function checks the answer's token, expiry and relay in that order and throws at the first one
// it cannot use; the worker calls it and turns such exceptions into an "error" event.
CreatedInvite create_invite_via_api(const PairCode& pair_code, std::string_view api_url,
                                    std::string_view relay_url, double timeout_seconds) {
    const nlohmann::json answer =
        ApiClient(api_url, timeout_seconds).create_invite(pair_code.session_id);

    // parse_invite refuses an invite whose relay or token is blank, so such an answer fails here
    // rather than giving an invite nobody can use.
    const std::string relay_token = trim_ascii_blanks(member_text(answer, "relay_token"));
    if (relay_token.empty()) {
        throw std::runtime_error("The API service sent no relay token.");
    }
    // Stricter than parse_invite, which accepts an invite without an expiry.
    const std::optional<std::int64_t> expiry = optional_int(json_member(answer, "expires_at"));
    if (!expiry) {
        throw std::runtime_error("The API service sent no usable relay token expiry.");
    }
    // The answer's relay wins over the caller's. Trimming comes first, so an answer of only blanks
    // also falls back to relay_url.
    std::string invite_relay = trim_ascii_blanks(member_text(answer, "relay_url"));
    if (invite_relay.empty()) {
        invite_relay = trim_ascii_blanks(relay_url);
    }
    if (invite_relay.empty()) {
        throw std::runtime_error("The API service named no relay and no relay URL is set.");
    }
    // Unlike "expires_at", a contact expiry that does not convert raises no error; the invite is
    // simply made without it.
    const std::string code = create_relay_invite(
        pair_code, invite_relay, relay_token, api_url, member_text(answer, "contact_token"), expiry,
        optional_int(json_member(answer, "contact_expires_at")));
    return {code, invite_relay};
}

void create_invite_worker(const PairCode& pair_code, const std::string& api_url,
                          const std::string& relay_url, const EventSink& events) {
    CreatedInvite invite;
    try {
        invite = create_invite_via_api(pair_code, api_url, relay_url);
    } catch (const std::exception& error) {
        events("error", {{"text", std::string("Invite creation failed: ") + error.what()}});
        // Without this return a second event would follow, carrying an empty invite.
        return;
    }
    events("invite_created", {{"code", invite.code}, {"relay_url", invite.relay_url}});
}

}  // namespace velorin
