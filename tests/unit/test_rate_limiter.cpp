// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>

#include "relay/http/client_address.hpp"
#include "relay/rate_limiter.hpp"

namespace velorin::relay {
namespace {

TEST(RateLimiter, IPv6AddressesOfOneNetworkShareABucket) {
    RateLimiter limiter(2);
    EXPECT_TRUE(limiter.allow("2001:db8:1:2::1"));
    EXPECT_TRUE(limiter.allow("2001:db8:1:2:ffff::9"));
    EXPECT_FALSE(limiter.allow("2001:db8:1:2::77"));
    EXPECT_TRUE(limiter.allow("2001:db8:1:3::1"));  // another /64
    EXPECT_TRUE(limiter.allow("127.0.0.1"));
    EXPECT_EQ(http::client_address_key("::ffff:10.0.0.1"), "::ffff:10.0.0.1");
    EXPECT_EQ(http::client_address_key("2001:db8:1:2::1"), "2001:db8:1:2::/64");
}

// A table filled by a flood of addresses forgets the least recently seen instead of refusing
// every newcomer; a client seen lately keeps its (empty) bucket.
TEST(RateLimiter, AFullTableForgetsTheLeastRecentlySeenClient) {
    RateLimiter limiter(1, 3);
    ASSERT_TRUE(limiter.allow("10.0.0.1"));
    ASSERT_TRUE(limiter.allow("10.0.0.2"));
    ASSERT_TRUE(limiter.allow("10.0.0.3"));
    EXPECT_FALSE(limiter.allow("10.0.0.1"));  // seen again: now the most recent
    EXPECT_TRUE(limiter.allow("10.0.0.4"));   // full: 10.0.0.2 is forgotten
    EXPECT_FALSE(limiter.allow("10.0.0.1"));
    EXPECT_FALSE(limiter.has_room("10.0.0.3"));
    EXPECT_TRUE(limiter.allow("10.0.0.2"));  // forgotten, so new: 10.0.0.3 goes
    EXPECT_TRUE(limiter.has_room("10.0.0.3"));
    EXPECT_FALSE(limiter.allow("10.0.0.4"));

    RateLimiter flooded(10, 1000);
    for (int i = 0; i < 100'400; ++i) {
        flooded.allow("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                      "." + std::to_string(i % 256));
    }
    EXPECT_TRUE(flooded.allow("127.0.0.1"));
}

}  // namespace
}  // namespace velorin::relay
