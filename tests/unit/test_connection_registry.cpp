// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "relay/http/connection_registry.hpp"

namespace velorin::relay::http {
namespace {

using Refusal = ConnectionRegistry::Refusal;

// Opens connections and remembers which were cut.
struct Clients {
    explicit Clients(std::size_t max, std::size_t per_address = 0) : registry(max, per_address) {}

    ConnectionRegistry registry;
    std::set<int> cut;
    int opened = 0;

    // The number of the connection (from 1), or the refusal as a negative number.
    int open(const std::string& address) {
        const int number = ++opened;
        const auto result = registry.open(address, [this, number] { cut.insert(number); });
        if (!result.id)
            return result.refusal == Refusal::address_full ? -2 : -1;
        ids[number] = *result.id;
        return number;
    }
    void idle(int number) { registry.set_idle(ids.at(number), true); }
    void release(int number) { registry.release(ids.at(number)); }

    std::map<int, std::uint64_t> ids;
};

TEST(ConnectionRegistry, AnAddressAtItsCapMakesRoomOnlyFromItsOwnIdleConnections) {
    Clients clients(100, 2);
    EXPECT_EQ(clients.open("10.0.0.1"), 1);
    EXPECT_EQ(clients.open("10.0.0.1"), 2);
    EXPECT_EQ(clients.open("10.0.0.1"), -2);  // both busy: 429
    EXPECT_EQ(clients.open("10.0.0.2"), 4);   // others are not held back
    clients.idle(4);
    EXPECT_EQ(clients.open("10.0.0.1"), -2);  // another address's idle one is no room for it
    clients.idle(2);
    EXPECT_EQ(clients.open("10.0.0.1"), 6);
    EXPECT_EQ(clients.cut, (std::set<int>{2}));
    clients.release(1);
    EXPECT_EQ(clients.open("10.0.0.1"), 7);
    EXPECT_EQ(clients.registry.count(), 3u);
}

// A full relay takes from the address holding the most, its idle connections first, then its
// slowest (never another address's idle one); that address itself gets room only from its own
// idle ones.
TEST(ConnectionRegistry, AFullRelayMakesRoomFromTheAddressHoldingTheMost) {
    Clients clients(4);
    for (int i = 0; i < 3; ++i)
        clients.open("10.0.0.1");  // 1, 2, 3: busy, 1 the slowest
    clients.open("10.0.0.2");      // 4
    clients.idle(4);
    const struct {
        std::string address;
        int idle_before;  // 0: none
        int result;
        std::set<int> cut;
    } steps[] = {
        {"10.0.0.1", 0, -1, {}},            // the top holder, nothing of its own idle: 503
        {"10.0.0.3", 0, 6, {1}},            // its slowest goes, not 10.0.0.2's idle one
        {"10.0.0.3", 3, 7, {1, 3}},         // its idle one before its slowest
        {"10.0.0.1", 0, 8, {1, 3, 6}},      // now 10.0.0.3 holds the most
        {"10.0.0.4", 0, 9, {1, 3, 6, 2}},   // and now 10.0.0.1
        {"10.0.0.1", 0, -1, {1, 3, 6, 2}},  // a tie with the newcomer's address: its own only
    };
    for (const auto& step : steps) {
        if (step.idle_before != 0)
            clients.idle(step.idle_before);
        EXPECT_EQ(clients.open(step.address), step.result) << step.address;
        EXPECT_EQ(clients.cut, step.cut) << step.address;
    }
    EXPECT_EQ(clients.registry.count(), 4u);
}

}  // namespace
}  // namespace velorin::relay::http
