// SPDX-License-Identifier: Apache-2.0
// The request log's stand-in for a session ID: stable within a UTC day, new the next day and in
// another process, and never the ID itself.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "relay/http/log_digest.hpp"

namespace velorin::relay::http {
namespace {

using namespace std::chrono;

// Checks the digest that replaces session IDs in logged paths. The time is an argument, so these
// fixed points take the place of the clock. The first two lie almost 24 hours apart within one
// day, while the last two are only 61 seconds apart across midnight, which shows that the calendar
// day counts and not the age of a key. loggable_path builds on the same digest.
const system_clock::time_point MORNING = sys_days{2027y / January / 3} + hours(0) + seconds(1);
const system_clock::time_point EVENING = sys_days{2027y / January / 3} + hours(23) + minutes(59);
const system_clock::time_point NEXT_DAY = sys_days{2027y / January / 4} + seconds(1);

TEST(LogDigest, OneIdKeepsItsDigestForTheDayOnly) {
    LogDigest digest;
    const std::string morning = digest.digest("ABCDEFGHIJ", MORNING);
    EXPECT_EQ(morning.size(), 16u);
    EXPECT_EQ(morning.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(digest.digest("ABCDEFGHIJ", EVENING), morning);
    EXPECT_NE(digest.digest("ABCDEFGHIK", EVENING), morning);
    EXPECT_NE(digest.digest("ABCDEFGHIJ", NEXT_DAY), morning);
    // Another process start has another key.
    EXPECT_NE(LogDigest().digest("ABCDEFGHIJ", MORNING), morning);
}

TEST(LogDigest, EachDayTakesAFreshKey) {
    int keys_made = 0;
    // The key maker is passed in and captures the counter by reference, so the test counts keys
    // and does not look at digests.
    LogDigest digest([&] {
        ++keys_made;
        return LogDigest::Key{};
    });
    // Two IDs on one day share a key; the first call on the next day takes the second.
    digest.digest("A", MORNING);
    digest.digest("B", EVENING);
    EXPECT_EQ(keys_made, 1);
    digest.digest("A", NEXT_DAY);
    EXPECT_EQ(keys_made, 2);
}

TEST(LogDigest, OnlyTheSessionSegmentOfASessionPathIsReplaced) {
    LogDigest digest;
    // Must come from the same LogDigest and day as the calls below, since another object has
    // another key.
    const std::string id = "/v1/sessions/~" + digest.digest("ABCDEFGHIJ", MORNING);
    struct Case {
        std::string path;
        std::string logged;
    };
    // The ID ends at the next slash or at the end of the path. An empty ID stays as it is, and so
    // does the file's segment.
    const std::vector<Case> cases = {
        {"/v1/sessions/ABCDEFGHIJ/messages", id + "/messages"},
        {"/v1/sessions/ABCDEFGHIJ/files/AbCd/chunks/7", id + "/files/AbCd/chunks/7"},
        {"/v1/sessions/ABCDEFGHIJ", id},
        {"/v1/sessions/", "/v1/sessions/"},
        {"/v1/sessions//messages", "/v1/sessions//messages"},
        {"/health", "/health"},
        {"/v1/invites", "/v1/invites"},
        {"-", "-"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loggable_path(c.path, digest, MORNING), c.logged) << c.path;
    }
}

}  // namespace
}  // namespace velorin::relay::http
