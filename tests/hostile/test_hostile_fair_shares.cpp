// SPDX-License-Identifier: Apache-2.0
// Many client addresses against the relay's per-address limits: however many addresses an
// attacker has, the limits' own tables never lock a newcomer out.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.hpp"
#include "support/relay_fixture.hpp"

namespace velorin {
namespace {

const std::string INVITE = [] {
    const std::string body = R"({"session_id": "ABCDEFGHIJ"})";
    return "POST /v1/invites HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}();

int _invite_status(int port, const std::string& from = {}) {
    testing::RawConnection connection(port, from);
    if (!connection.send(INVITE))
        return 0;
    const auto answer = connection.read_answer();
    return answer ? answer->status : 0;
}

// 100,400 source addresses (127.1.0.0 on), each with an invite, fill the invite limiter's table
// of 100,000; the least recently seen are forgotten, so 127.0.0.1 still gets its invite.
TEST(HostileFairShares, AnInviteLimiterFilledByManyAddressesStillServesNewcomers) {
    testing::TestRelay relay(testing::RelayTransport::http, testing::test_api_relay_options());
    constexpr int ADDRESSES = 100'400;
    constexpr int THREADS = 4;
    std::atomic<int> next{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> attackers;
    for (int t = 0; t < THREADS; ++t) {
        attackers.emplace_back([&] {
            for (int i = next++; i < ADDRESSES; i = next++) {
                const std::string from = "127." + std::to_string(1 + i / 65536) + "." +
                                         std::to_string(i / 256 % 256) + "." +
                                         std::to_string(i % 256);
                if (_invite_status(relay->port(), from) != 200)
                    ++refused;
            }
        });
    }
    for (auto& attacker : attackers)
        attacker.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(_invite_status(relay->port()), 200);
    EXPECT_EQ(_invite_status(relay->port(), "127.0.0.9"), 200);
}

}  // namespace
}  // namespace velorin
