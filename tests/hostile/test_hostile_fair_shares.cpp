// SPDX-License-Identifier: Apache-2.0
// Many client addresses against the relay's per-address limits: however many addresses an
// attacker has, the limits' own tables never lock a newcomer out.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

// One request from `from` on a connection of its own: the answer, or status 0 for none.
testing::RawAnswer _ask(int port, const std::string& from, const std::string& method,
                        const std::string& path, const std::string& body,
                        const std::string& token = {}) {
    testing::RawConnection connection(port, from);
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n";
    if (!token.empty())
        request += "X-Velorin-Relay-Token: " + token + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!connection.send(request))
        return {};
    return connection.read_answer().value_or(testing::RawAnswer{});
}

// A session of its own, by invite, from `from`; gives its relay token.
std::string _invited(int port, const std::string& from, const std::string& session_id) {
    const auto answer =
        _ask(port, from, "POST", "/v1/invites", R"({"session_id": ")" + session_id + R"("})");
    if (answer.status != 200)
        return {};
    return nlohmann::json::parse(answer.body).at("relay_token").get<std::string>();
}

std::string _session_id(int n) {
    std::string id = "SESSIONAAA";
    id[7] = static_cast<char>('A' + n / 26 % 26);
    id[8] = static_cast<char>('A' + n % 26);
    return id;
}

const std::string FILE_ID = "AbCdEfGhIjKlMnOpQrSt-_";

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

// One address with many tokens (a session each) stores chunks and messages until the relay
// refuses it: that is its share, reached long before the relay's totals, so that a new user from
// another address is still invited, posts and stores a chunk.
TEST(HostileFairShares, OneAddressWithManyTokensCannotFillTheRelay) {
    relay::ServerOptions options = testing::test_api_relay_options();
    options.invites_per_minute = 1000;
    options.max_total_chunk_bytes = 40ULL << 20;
    options.max_session_chunk_bytes = 8ULL << 20;
    options.max_total_message_bytes = 4ULL << 20;
    options.max_session_message_bytes = 1ULL << 20;
    testing::TestRelay relay(testing::RelayTransport::http, options);
    const int port = relay->port();
    const std::string attacker = "127.0.0.2";
    const std::string chunk(1 << 20, 'x');
    const std::string message =
        R"({"sender": "ATTACKER", "pad": ")" + std::string(60'000, 'p') + R"("})";
    int chunks_stored = 0;
    int messages_stored = 0;
    std::string refusal;
    for (int n = 0; n < 20 && refusal.empty(); ++n) {
        const std::string session = _session_id(n);
        const std::string token = _invited(port, attacker, session);
        ASSERT_FALSE(token.empty()) << "invite " << n;
        for (int i = 0; i < 8; ++i) {
            const auto answer = _ask(
                port, attacker, "POST",
                "/v1/sessions/" + session + "/files/" + FILE_ID + "/chunks/" + std::to_string(i),
                chunk, token);
            if (answer.status != 200) {
                refusal = std::to_string(answer.status) + " " + answer.body;
                break;
            }
            ++chunks_stored;
        }
        for (int i = 0; i < 16 && messages_stored < 1000; ++i) {
            const auto answer = _ask(port, attacker, "POST",
                                     "/v1/sessions/" + session + "/messages", message, token);
            if (answer.status != 200)
                break;
            ++messages_stored;
        }
    }
    EXPECT_EQ(refusal.rfind("507 ", 0), 0u) << refusal;
    EXPECT_NE(refusal.find("address storage full"), std::string::npos) << refusal;
    // 30 % of 40 MiB, and of 4 MiB.
    EXPECT_EQ(chunks_stored, 12);
    EXPECT_LT(messages_stored, 25);

    const std::string newcomer = "127.0.0.3";
    const std::string session = _session_id(400);
    const std::string token = _invited(port, newcomer, session);
    ASSERT_FALSE(token.empty());
    const auto posted = _ask(port, newcomer, "POST", "/v1/sessions/" + session + "/messages",
                             R"({"sender": "NEWCOMER", "text": "hi"})", token);
    EXPECT_EQ(posted.status, 200) << posted.body;
    const auto stored =
        _ask(port, newcomer, "POST", "/v1/sessions/" + session + "/files/" + FILE_ID + "/chunks/0",
             chunk, token);
    EXPECT_EQ(stored.status, 200) << stored.body;
}

// Invites in flight: an address whose invited sessions still hold data gets no more of them,
// an invite that stored nothing costs nothing, and other addresses are invited as usual.
TEST(HostileFairShares, SessionsThatHoldDataBoundAnAddressesInvites) {
    relay::ServerOptions options = testing::test_api_relay_options();
    options.invites_per_minute = 1000;
    options.max_sessions_per_address = 3;
    testing::TestRelay relay(testing::RelayTransport::http, options);
    const int port = relay->port();
    const std::string attacker = "127.0.0.2";
    for (int n = 0; n < 3; ++n) {
        const std::string session = _session_id(n);
        const std::string token = _invited(port, attacker, session);
        ASSERT_FALSE(token.empty()) << n;
        EXPECT_EQ(_ask(port, attacker, "POST", "/v1/sessions/" + session + "/messages",
                       R"({"sender": "ATTACKER"})", token)
                      .status,
                  200);
    }
    const auto refused = _ask(port, attacker, "POST", "/v1/invites",
                              R"({"session_id": ")" + _session_id(3) + R"("})");
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_NE(refused.body.find("too many sessions from this address"), std::string::npos);
    EXPECT_FALSE(_invited(port, "127.0.0.3", _session_id(4)).empty());
    EXPECT_FALSE(_invited(port, "127.0.0.1", _session_id(5)).empty());
}

}  // namespace
}  // namespace velorin
