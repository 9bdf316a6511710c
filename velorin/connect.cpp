// SPDX-License-Identifier: Apache-2.0
#include "velorin/connect.hpp"

#include <chrono>
#include <exception>

#include "velorin/common/lenient_json.hpp"
#include "velorin/net/api_client.hpp"

namespace velorin {
namespace {

// Takes a connection attempt from an invite to a started session. connect_to_peer first asks
// _relay_access for a relay address and token, then creates and starts the session with them,
// hands it over and emits "connected". A failed renewal is absorbed while the invite's own token
// is still usable; other exceptions reach connect_to_peer, which turns them into an "error" event
// and a null result.
struct RelayAccess {
    std::string relay_url;
    std::string relay_token;
};

void _emit_text(const EventSink& events, const char* type, const std::string& text) {
    events(type, nlohmann::json{{"text", text}});
}

// The last word of a failed attempt; a sink that fails here has nowhere left to report to.
void _emit_failure(const EventSink& events, const std::string& text) noexcept {
    // Letting an exception out of this noexcept function would terminate the process, so whatever
    // the sink throws is swallowed.
    try {
        _emit_text(events, "error", text);
    } catch (...) {
    }
}

// Fresh access from the API service, or the invite's own while it stays valid. Throws when the
// renewal fails and the invite's token has expired or is about to.
RelayAccess _relay_access(const ConnectRequest& request, const EventSink& events,
                          const ConnectHandoff& handoff) {
    const PairInvite& invite = request.invite;
    // Starts from the invite's own access, which is what the caller gets when there is no contact
    // token or when the renewal request fails.
    RelayAccess access{request.relay_url, invite.relay_token};
    if (invite.contact_token.empty())
        return access;
    try {
        const nlohmann::json answer =
            ApiClient(request.api_url).refresh_contact(invite.contact_token);
        const std::string relay_token = member_text_or(answer, "relay_token", "");
        // This throw lands in the handler below, so an answer without a token is treated like a
        // failed request.
        if (relay_token.empty())
            throw ApiError("The API service did not return a relay token.");
        const std::string relay_url = trim_ascii_blanks(member_text_or(answer, "relay_url", ""));
        access = {relay_url.empty() ? access.relay_url : relay_url, relay_token};
        // The members are given by position and must follow PairInvite's declaration order. The
        // pair code and contact details carry over, while the expiry comes from the answer alone
        // and is empty if it names none.
        const PairInvite renewed{
            invite.pair_code,         access.relay_url,
            access.relay_token,       request.api_url,
            invite.contact_token,     optional_int(json_member(answer, "expires_at")),
            invite.contact_expires_at};
        if (handoff.renewed)
            handoff.renewed(renewed);
        if (request.saved_contact)
            _emit_text(events, "log", "Saved contact access refreshed.");
    } catch (const std::exception&) {
        // With the default 60 seconds of grace, a token with 45 seconds left rethrows the error,
        // while one with 300 seconds left, or with no expiry, is used as it is.
        if (timestamp_expired(invite.expires_at))
            throw;
        _emit_text(events, "log",
                   request.saved_contact
                       ? "Could not refresh saved contact access, using the existing relay token."
                       : "Could not renew the invite's relay access, using its relay token.");
    }
    return access;
}

}  // namespace

bool timestamp_expired(std::optional<std::int64_t> value, std::int64_t grace_seconds) {
    if (!value)
        return false;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // The bound is inclusive: at time 1000 with a grace of 60, an expiry of 1060 counts as expired
    // and 1061 does not.
    return *value <= now + grace_seconds;
}

std::shared_ptr<SecureSession> connect_to_peer(const ConnectRequest& request,
                                               const EventSink& events,
                                               const ConnectHandoff& handoff) {
    try {
        const RelayAccess access = _relay_access(request, events, handoff);
        std::shared_ptr<SecureSession> session =
            SecureSession::create(access.relay_url, request.invite.pair_code, request.display_name,
                                  events, request.relay_key, access.relay_token, request.timings);
        session->start();
        // The receiver holds the session before the sink hears "connected". An exception from this
        // callback or from that event also ends in the handlers below, with a null result.
        if (handoff.started)
            handoff.started(session);
        events("connected", nlohmann::json::object());
        return session;
    } catch (const std::exception& error) {
        _emit_failure(events, error.what());
    } catch (...) {
        _emit_failure(events, "Connecting failed for an unknown reason.");
    }
    return nullptr;
}

}  // namespace velorin
