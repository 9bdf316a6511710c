// SPDX-License-Identifier: Apache-2.0
#pragma once

// The road from a parsed invite to a started SecureSession, as the window takes it; the
// command-line client creates its sessions itself. Runs on the caller's (worker) thread and
// blocks for its requests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velorin/common/events.hpp"
#include "velorin/contacts/invite.hpp"
#include "velorin/session/session.hpp"
#include "velorin/session/session_timings.hpp"

namespace velorin {

// What the worker starts from; every value is taken before it starts.
struct ConnectRequest {
    PairInvite invite;
    std::string relay_url;     // the invite's, else the configured one, else the default
    std::string api_url;       // likewise for the API service
    std::string relay_key;     // legacy relay key, as typed
    std::string display_name;  // as typed; the session trims it
    // Reconnecting with a saved contact rather than a new invite: only then is a renewal of its
    // access news worth a line.
    bool saved_contact = false;
    SessionTimings timings{};
};

// The two pieces of state the worker hands over, in this order, on its own thread.
struct ConnectHandoff {
    // The invite with renewed access, after a successful renewal and before the session starts.
    std::function<void(const PairInvite&)> renewed;
    // The started session, before "connected" is emitted.
    std::function<void(const std::shared_ptr<SecureSession>&)> started;
};

// Whether an expiry time has passed or passes within `grace_seconds`; none never has.
bool timestamp_expired(std::optional<std::int64_t> value, std::int64_t grace_seconds = 60);

// Renews relay access through the API service when the invite has a contact token (falling back
// to the invite's own token unless it expires within 60 s), then creates and starts the session
// and emits "connected". Every failure ends in one "error" event and an empty result; never
// throws. Emits "log" lines about the renewal through `events`, which the session also gets.
std::shared_ptr<SecureSession> connect_to_peer(const ConnectRequest& request,
                                               const EventSink& events,
                                               const ConnectHandoff& handoff = {});

}  // namespace velorin
