// SPDX-License-Identifier: Apache-2.0
// Held answers wake per asker: a change made by a client never wakes that client's own waits.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "relay/http/waiters.hpp"

namespace velorin::relay::http {
namespace {

TEST(Waiters, AChangeWakesEveryAskerButTheOneWhoMadeIt) {
    Waiters waiters;
    std::map<std::string, int> woken;
    std::vector<std::shared_ptr<Waiters::Waiter>> held;
    for (const std::string asker : {"A", "A", "B", ""}) {
        held.push_back(waiters.subscribe("m/S", asker, [&woken, asker] { ++woken[asker]; }));
    }
    const auto elsewhere = waiters.subscribe("m/T", "B", [&woken] { ++woken["T"]; });

    waiters.notify("m/S", "A");
    EXPECT_EQ(woken, (std::map<std::string, int>{{"B", 1}, {"", 1}}));
    EXPECT_FALSE(held[0]->woken) << "A's own change";
    EXPECT_TRUE(held[2]->woken);

    // A change by nobody in particular (a message without a sender, a chunk) wakes all.
    waiters.notify("m/S");
    EXPECT_EQ(woken, (std::map<std::string, int>{{"A", 2}, {"B", 2}, {"", 2}}));

    // Dropped waiters are forgotten; the other key was never touched.
    held.clear();
    waiters.notify("m/S");
    EXPECT_EQ(woken, (std::map<std::string, int>{{"A", 2}, {"B", 2}, {"", 2}}));
    waiters.notify("m/T", "C");
    EXPECT_EQ(woken["T"], 1);
}

// Changes that were never told (a shared store's feed was away) may concern any wait: all wake,
// whoever asked.
TEST(Waiters, MissedChangesWakeEveryWaiterOnEveryKey) {
    Waiters waiters;
    int woken = 0;
    std::vector<std::shared_ptr<Waiters::Waiter>> held;
    for (const std::string key : {"m/S", "m/T", "c/S/F/0"}) {
        for (const std::string asker : {"A", ""}) {
            held.push_back(waiters.subscribe(key, asker, [&woken] { ++woken; }));
        }
    }
    waiters.notify_all();
    EXPECT_EQ(woken, 6);
    for (const auto& waiter : held) {
        EXPECT_TRUE(waiter->woken);
    }
}

}  // namespace
}  // namespace velorin::relay::http
