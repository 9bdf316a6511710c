// SPDX-License-Identifier: Apache-2.0
// The presence rules step by step, on a clock the test holds: heartbeats after 15 s without a
// message to the peer, offline after 45 s without one from it.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "velorin/session/peer_presence.hpp"

namespace velorin {
namespace {

// Replays scripted events against PeerPresence and compares the change each one reports and the
// state they leave behind. A table row holds a list of actions, and a helper turns each into one
// call with the time from the script, so nothing here sleeps. Two clocks matter: the time since
// the last message sent decides whether a heartbeat is due, and the time since the peer was last
// heard decides whether it is offline. A second test follows the same clocks through next_due().
enum class Step { intro, intro_without_presence, heard, sent, left, check, replaced };

// The expected change is compared for every step. Steps whose method returns nothing yield none,
// so they must keep the default.
struct Action {
    double at;
    Step step;
    PresenceChange change = PresenceChange::none;  // what heard, left and check give
};

// No check runs at ask_at: the state is what the actions left, and only the heartbeat question
// uses this time.
struct Case {
    const char* what;
    std::vector<Action> actions;
    double ask_at;  // afterwards: the state, whether a heartbeat is due, and whether away
    PeerState state;
    bool heartbeat_due;
};

// Gives all steps one return type, so that the table can treat them alike. Leaving and being
// replaced take no time, so the time in those actions only helps the reader.
PresenceChange _apply(PeerPresence& presence, const Action& action) {
    switch (action.step) {
        case Step::intro:
            presence.introduced(true, action.at);
            return PresenceChange::none;
        case Step::intro_without_presence:
            presence.introduced(false, action.at);
            return PresenceChange::none;
        case Step::heard:
            return presence.heard(action.at);
        case Step::sent:
            presence.sent(action.at);
            return PresenceChange::none;
        case Step::left:
            return presence.left_told();
        case Step::check:
            return presence.check(action.at);
        case Step::replaced:
            presence.replaced();
            return PresenceChange::none;
    }
    // No listed step gets here; the line gives the function a value on every path.
    return PresenceChange::none;
}

TEST(PeerPresence, StepsInOrder) {
    using C = PresenceChange;
    // An intro counts as hearing the peer but not as sending, so a heartbeat is due at once; after
    // a send at 1 it is due at 1 + 15 = 16. Both bounds are inclusive: silence of 44.9 keeps the
    // peer here, 45 does not. Coming back makes an answer due even 4 s after the last send, and
    // one send settles it. Once the peer has left, neither a late message nor an intro changes
    // that; only a replacement does. The newcomer's intro at 50 moves the silence bound to 95, so
    // 94.9 is still here.
    const std::vector<Case> cases = {
        {"no intro yet: nothing known, nothing sent",
         {{0, Step::check}},
         100,
         PeerState::unknown,
         false},
        {"an intro without presence: never offline",
         {{0, Step::intro_without_presence}, {100, Step::check}},
         100,
         PeerState::unknown,
         false},
        {"just introduced, nothing sent yet", {{0, Step::intro}}, 0, PeerState::here, true},
        {"sent 14.9 s ago", {{0, Step::intro}, {1, Step::sent}}, 15.9, PeerState::here, false},
        {"sent 15 s ago", {{0, Step::intro}, {1, Step::sent}}, 16, PeerState::here, true},
        {"silent 44.9 s",
         {{0, Step::intro}, {40, Step::sent}, {44.9, Step::check}},
         44.9,
         PeerState::here,
         false},
        {"silent 45 s: offline once",
         {{0, Step::intro},
          {45, Step::check, C::went_offline},
          {50, Step::check},
          {50, Step::sent}},
         50,
         PeerState::offline,
         false},
        {"heartbeats go on while it is offline",
         {{0, Step::intro}, {30, Step::sent}, {45, Step::check, C::went_offline}},
         45,
         PeerState::offline,
         true},
        {"hearing it keeps it here",
         {{0, Step::intro}, {40, Step::heard}, {84, Step::check}},
         84,
         PeerState::here,
         true},
        {"heard after offline: back, and answered at once",
         {{0, Step::intro},
          {1, Step::sent},
          {45, Step::check, C::went_offline},
          {46, Step::sent},
          {50, Step::heard, C::came_back}},
         50,
         PeerState::here,
         true},
        {"the answer goes once",
         {{0, Step::intro},
          {45, Step::check, C::went_offline},
          {50, Step::heard, C::came_back},
          {50, Step::sent}},
         51,
         PeerState::here,
         false},
        {"left: no heartbeat, and a late envelope does not bring it back",
         {{0, Step::intro},
          {5, Step::left, C::left},
          {6, Step::heard},
          {7, Step::left},
          {100, Step::check},
          {101, Step::intro}},
         200,
         PeerState::left,
         false},
        {"left while offline",
         {{0, Step::intro}, {45, Step::check, C::went_offline}, {50, Step::left, C::left}},
         60,
         PeerState::left,
         false},
        {"replaced: unknown until the newcomer's intro",
         {{0, Step::intro}, {5, Step::left, C::left}, {6, Step::replaced}, {100, Step::check}},
         100,
         PeerState::unknown,
         false},
        {"the newcomer's intro starts the silence clock anew",
         {{0, Step::intro},
          {5, Step::left, C::left},
          {6, Step::replaced},
          {50, Step::intro},
          {50, Step::sent},
          {94.9, Step::check}},
         94.9,
         PeerState::here,
         true},
        {"an intro that drops presence ends it",
         {{0, Step::intro},
          {45, Step::check, C::went_offline},
          {46, Step::intro_without_presence},
          {200, Step::check}},
         200,
         PeerState::unknown,
         false},
    };
    for (const Case& c : cases) {
        // All rows fail on the same source lines, so the trace adds the row's name to the message.
        SCOPED_TRACE(c.what);
        // A new object for each row, with the heartbeat interval first and the silence bound
        // second, so no state carries over.
        PeerPresence presence(15, 45);
        // The default of none is checked too: the second check at 50 must stay quiet, which proves
        // that going offline is reported once.
        for (const Action& action : c.actions)
            EXPECT_EQ(_apply(presence, action), action.change) << "at " << action.at;
        EXPECT_EQ(presence.state(), c.state);
        EXPECT_EQ(presence.heartbeat_due(c.ask_at), c.heartbeat_due);
        // Derived from the expected state, so the table needs no column for it: unknown does not
        // count as away.
        EXPECT_EQ(presence.away(), c.state == PeerState::offline || c.state == PeerState::left);
    }
}

// The presence thread sleeps until next_due(): waking then must find the step due.
TEST(PeerPresence, NextDueIsWhenTheNextStepFalls) {
    PeerPresence presence(15, 45);
    // Before an intro there is nothing to wait for, hence infinity.
    EXPECT_EQ(presence.next_due(), std::numeric_limits<double>::infinity());
    presence.introduced(true, 100);
    presence.sent(100);
    // The earlier of 100 + 15 for the heartbeat and 100 + 45 for the silence bound.
    EXPECT_DOUBLE_EQ(presence.next_due(), 115);
    EXPECT_FALSE(presence.heartbeat_due(114.99));
    EXPECT_TRUE(presence.heartbeat_due(115));
    // This send moves the heartbeat to 155, but the peer was last heard at 100, so the bound at
    // 145 now comes first.
    presence.sent(140);
    EXPECT_DOUBLE_EQ(presence.next_due(), 145) << "the silence bound comes first";
    EXPECT_EQ(presence.check(145), PresenceChange::went_offline);
    // 140 + 15; the silence bound has been used up and no longer counts.
    EXPECT_DOUBLE_EQ(presence.next_due(), 155) << "offline: only heartbeats are due";
    EXPECT_EQ(presence.heard(150), PresenceChange::came_back);
    // Being heard again brings the due time forward from 155 to the moment of hearing.
    EXPECT_DOUBLE_EQ(presence.next_due(), 150) << "the answer at once";
    presence.left_told();
    // Leaving also cancels the answer that was still due.
    EXPECT_EQ(presence.next_due(), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace velorin
