// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "relay/address_shares.hpp"

namespace velorin::relay {
namespace {

using namespace std::chrono_literals;
using Clock = AddressShares::Clock;

AddressShares::Limits _limits() {
    AddressShares::Limits limits;
    limits.max_chunk_bytes = 1000;
    limits.max_message_bytes = 500;
    limits.expiry = 160s;
    return limits;
}

// Chunks count until removed, from whichever address; messages until they expire; each address
// has its own share.
TEST(AddressShares, EachAddressHoldsItsShareUntilItsBytesAreGone) {
    AddressShares shares(_limits());
    const Clock::time_point t0{};
    shares.charge_chunk("a", "S/F/0", 600, t0);
    EXPECT_TRUE(shares.chunk_room("a", 400, t0));
    EXPECT_FALSE(shares.chunk_room("a", 401, t0));
    EXPECT_TRUE(shares.chunk_room("b", 1000, t0));
    shares.charge_chunk("a", "S/F/0", 100, t0);  // replaced: only the new one counts
    EXPECT_TRUE(shares.chunk_room("a", 900, t0));
    shares.chunk_removed("S/F/0");
    EXPECT_TRUE(shares.chunk_room("a", 1000, t0));
    shares.chunk_removed("S/F/0");  // twice is nothing

    shares.charge_message("a", 400, t0);
    EXPECT_FALSE(shares.message_room("a", 101, t0 + 100s));
    EXPECT_TRUE(shares.message_room("b", 500, t0 + 100s));
    // Past the expiry (and one slice of it) the store has dropped it.
    EXPECT_TRUE(shares.message_room("a", 500, t0 + 180s));
    shares.charge_chunk("a", "S/F/1", 1000, t0 + 180s);
    EXPECT_FALSE(shares.chunk_room("a", 1, t0 + 200s));
    EXPECT_TRUE(shares.chunk_room("a", 1000, t0 + 360s));
}

// Full tables forget the least recently seen, so that a newcomer always has its whole share.
TEST(AddressShares, FullTablesForgetTheLeastRecentlySeen) {
    AddressShares::Limits limits = _limits();
    limits.max_addresses = 2;
    limits.max_chunks = 2;
    AddressShares shares(limits);
    const Clock::time_point t0{};
    shares.charge_message("a", 500, t0);
    shares.charge_message("b", 500, t0);
    EXPECT_FALSE(shares.message_room("a", 1, t0));   // seen again: b is now the oldest
    EXPECT_TRUE(shares.message_room("c", 500, t0));  // b forgotten
    EXPECT_FALSE(shares.message_room("a", 1, t0));
    EXPECT_TRUE(shares.message_room("b", 500, t0));

    shares.charge_chunk("d", "S/F/0", 400, t0);
    shares.charge_chunk("d", "S/F/1", 400, t0);
    shares.charge_chunk("d", "S/F/2", 400, t0);  // S/F/0 forgotten, and its bytes with it
    EXPECT_TRUE(shares.chunk_room("d", 200, t0));
    EXPECT_FALSE(shares.chunk_room("d", 201, t0));
}

// Sessions an address was invited to count against it only while they hold data: once written
// to (by anyone) and until the expiry passes without another write.
TEST(AddressShares, InvitedSessionsCountWhileTheyHoldData) {
    AddressShares::Limits limits = _limits();
    limits.max_sessions = 2;
    AddressShares shares(limits);
    const Clock::time_point t0{};
    shares.invited("a", "S1", t0);
    shares.invited("a", "S2", t0);
    shares.invited("a", "S3", t0);
    EXPECT_TRUE(shares.session_room("a", t0));  // invited, but nothing stored yet
    shares.session_written("S1", t0);
    shares.session_written("S2", t0 + 50s);
    EXPECT_FALSE(shares.session_room("a", t0 + 60s));
    EXPECT_TRUE(shares.session_room("b", t0 + 60s));
    shares.invited("b", "S1", t0 + 60s);  // the first address invited keeps it
    EXPECT_FALSE(shares.session_room("a", t0 + 60s));
    EXPECT_TRUE(shares.session_room("a", t0 + 190s));  // S1 expired, S2 not yet
    shares.session_written("S3", t0 + 190s);
    EXPECT_FALSE(shares.session_room("a", t0 + 200s));
    shares.session_written("S9", t0 + 200s);  // never invited: counts for nobody
    EXPECT_TRUE(shares.session_room("b", t0 + 200s));
}

}  // namespace
}  // namespace velorin::relay
