// SPDX-License-Identifier: Apache-2.0
#include "velorin/session/peer_presence.hpp"

#include <algorithm>

namespace velorin {

// Tracks a peer's presence as a small state machine driven by the caller's clock. An intro that
// announces presence moves it from unknown to here, check() turns long silence into offline, and
// heard() brings it back. The times of the last message in each direction decide when a heartbeat
// or the silence check is due, and next_due() tells the caller how long it may sleep.
PeerPresence::PeerPresence(double heartbeat_seconds, double silence_seconds)
    : heartbeat_seconds_(heartbeat_seconds), silence_seconds_(silence_seconds) {}

void PeerPresence::introduced(bool speaks_presence, double now) {
    if (state_ == PeerState::left)
        return;
    if (!speaks_presence) {
        state_ = PeerState::unknown;
        answer_due_ = false;
        return;
    }
    // A repeated intro does not restart the silence clock or end an offline state; that is left to
    // heard().
    if (state_ == PeerState::unknown) {
        state_ = PeerState::here;
        last_heard_ = now;
    }
}

PresenceChange PeerPresence::heard(double now) {
    if (state_ == PeerState::left)
        return PresenceChange::none;
    last_heard_ = now;
    if (state_ != PeerState::offline)
        return PresenceChange::none;
    state_ = PeerState::here;
    // Makes heartbeat_due() true at once, however recently something was sent, until sent() clears
    // it.
    answer_due_ = true;
    return PresenceChange::came_back;
}

void PeerPresence::sent(double now) {
    last_sent_ = now;
    answer_due_ = false;
}

PresenceChange PeerPresence::left_told() {
    if (state_ == PeerState::left)
        return PresenceChange::none;
    state_ = PeerState::left;
    answer_due_ = false;
    return PresenceChange::left;
}

PresenceChange PeerPresence::check(double now) {
    // The bound itself counts as silence: last heard at 100 with a bound of 60, the peer goes
    // offline at 160.
    if (state_ != PeerState::here || now - last_heard_ < silence_seconds_)
        return PresenceChange::none;
    state_ = PeerState::offline;
    return PresenceChange::went_offline;
}

bool PeerPresence::heartbeat_due(double now) const {
    if (state_ != PeerState::here && state_ != PeerState::offline)
        return false;
    // Also while it is offline: if both sides stopped, two peers that each lost the other (a
    // relay outage) would never hear each other again.
    return answer_due_ || now - last_sent_ >= heartbeat_seconds_;
}

double PeerPresence::next_due() const {
    constexpr double NEVER = std::numeric_limits<double>::infinity();
    if (state_ != PeerState::here && state_ != PeerState::offline)
        return NEVER;
    if (answer_due_)
        return last_heard_;
    const double heartbeat = last_sent_ + heartbeat_seconds_;
    const double silence = state_ == PeerState::here ? last_heard_ + silence_seconds_ : NEVER;
    return std::min(heartbeat, silence);
}

// The one way out of left, since the other steps keep that state.
void PeerPresence::replaced() {
    state_ = PeerState::unknown;
    answer_due_ = false;
}

}  // namespace velorin
