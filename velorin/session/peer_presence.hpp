// SPDX-License-Identifier: Apache-2.0
#pragma once

// Whether the paired peer is still there. A peer that announces PRESENCE_CAPABILITY sends a
// heartbeat when it has sent nothing else for a while and says when it leaves; silence for
// longer than the bound means it went offline (a sleeping laptop, a killed process, a lost
// network). The rules take monotonic times from the caller, so they run without a clock or a
// relay; the session keeps one PeerPresence under a lock of its own.

#include <limits>

namespace velorin {

enum class PeerState {
    unknown,  // the peer announced no presence (or its intro has not come yet): nothing is known
    here,     // heard within the silence bound
    offline,  // silent for longer than the bound
    left,     // it said it left; it never comes back under this client ID
};

// What one step changed.
enum class PresenceChange { none, went_offline, came_back, left };

class PeerPresence {
  public:
    // A heartbeat goes out after `heartbeat_seconds` without any other message to the peer; the
    // peer is offline after `silence_seconds` without a message from it.
    PeerPresence(double heartbeat_seconds, double silence_seconds);

    PeerState state() const { return state_; }
    // The peer left or went silent: a hello from another client ID may take its place.
    bool away() const { return state_ == PeerState::offline || state_ == PeerState::left; }

    // Its intro, and whether that announced presence (an intro that stops announcing it ends
    // presence for this peer). A peer that left stays gone.
    void introduced(bool speaks_presence, double now);
    // Anything opened from the peer; came_back when it was offline. Its answer is due then: a
    // peer that was silent has most likely not heard us for as long.
    PresenceChange heard(double now);
    // Anything posted to the peer.
    void sent(double now);
    // The peer's "peer_left".
    PresenceChange left_told();
    // went_offline, once, when the peer has been silent for the bound.
    PresenceChange check(double now);
    // A heartbeat should go out now: the peer hears them, has not left, and nothing went to it
    // for heartbeat_seconds (or it just came back).
    bool heartbeat_due(double now) const;
    // When check() or heartbeat_due() may next give another answer, given no other step;
    // infinity while nothing is due.
    double next_due() const;
    // Another client ID took the peer's place: nothing is known of it until its intro.
    void replaced();

  private:
    double heartbeat_seconds_;
    double silence_seconds_;
    PeerState state_ = PeerState::unknown;
    double last_heard_ = 0.0;
    double last_sent_ = -std::numeric_limits<double>::infinity();
    bool answer_due_ = false;
};

}  // namespace velorin
