// SPDX-License-Identifier: Apache-2.0
// Attacks that cost the relay descriptors or store work rather than memory: idle sockets beyond
// the open-file limit, polls that leave out a sender whose thousands of messages fill the
// mailbox, and crowds of held polls that every post would wake. Each runs beside a real pair or
// real probes that must be served; the store's work is read from Redis's own command counts.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "relay/storage/store_uri.hpp"
#include "support/attacked_relay.hpp"
#include "support/live_pair.hpp"
#include "support/raw_http.hpp"
#include "support/redis_server.hpp"
#include "support/relay_fixture.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AttackedRelay;
using testing::LivePair;
using testing::RawConnection;
using testing::RealPoller;

const std::string SESSION = "ABCDEFGHIJ";
const std::string MESSAGES = "/v1/sessions/" + SESSION + "/messages";
const std::string FLOODER = "FLOODERX";

// Silent sockets beyond the open-file limit, with --max-connections far above it: the relay
// serves no more connections than its descriptors allow and sheds the longest-idle ones, so
// accepting never fails and real clients get in.
TEST(HostileRelayWork, IdleSocketsBeyondTheOpenFileLimitAreShedBeforeDescriptorsRunOut) {
    testing::allow_many_descriptors();
    AttackedRelay relay({}, {"/bin/sh", "-c", "ulimit -n 600 && exec \"$@\"", "sh"});
    httplib::Client probe(relay.url());
    const auto health = probe.Get("/health");
    ASSERT_TRUE(health);
    const std::size_t cap =
        json::parse(health->body).at("limits").at("max_connections").get<std::size_t>();
    EXPECT_LT(cap, 600u) << "the cap leaves descriptors for the store and for accepting";
    EXPECT_GT(cap, 300u);

    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 800; ++i) {
        silent.push_back(std::make_unique<RawConnection>(relay.port()));
    }
    RealPoller probes(relay.url(), 200ms, [](const RelayClient& client) { client.health(); });
    LivePair pair(relay.url());
    EXPECT_EQ(pair.outcome(), "");
    testing::expect_served_throughout(probes);
    int shed = 0;
    for (auto& connection : silent) {
        shed += connection->closed_within(0ms) ? 1 : 0;
    }
    EXPECT_GE(shed, static_cast<int>(800 - cap)) << "the longest-idle sockets make room";
}

// A relay on Redis, and a second one on the same Redis for the real pair.
class RedisRelays : public ::testing::Test {
  protected:
    relay::ServerOptions options() const {
        relay::ServerOptions options = testing::test_relay_options();
        options.store = redis_.uri();
        return options;
    }
    // `count` messages from `sender`, stored straight through the store as a post would.
    void fill(const std::string& sender, int count) {
        relay::StorageLimits limits;
        limits.first_seq = 1;
        const auto store = relay::make_storage(redis_.uri(), limits);
        const std::string members = "\"sender\":\"" + sender + "\",\"type\":\"x\"";
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(store->append_message(SESSION, sender, members, 1.0).result,
                      relay::StoreResult::stored);
        }
    }

    testing::RedisServer redis_;
    testing::TestRelay polled_{testing::RelayTransport::http, options()};
    testing::TestRelay other_{testing::RelayTransport::http, options()};
};

// One sender's 9,999 messages fill the mailbox; polls that leave that sender out pass over them
// in a few steps of the store instead of reading every one, however often they come.
TEST_F(RedisRelays, PollsThatLeaveOutAFloodingSenderCostTheirAnswerNotTheFlood) {
    fill(FLOODER, 9'999);
    httplib::Client client(polled_.url());
    client.set_tcp_nodelay(true);
    const std::string poll = MESSAGES + "?after=0&exclude=" + FLOODER;
    redis_.reset_command_counts();
    constexpr int POLLS = 20;
    for (int i = 0; i < POLLS; ++i) {
        const auto answer = client.Get(poll);
        ASSERT_TRUE(answer && answer->status == 200);
        EXPECT_EQ(json::parse(answer->body).at("messages").size(), 0u);
    }
    const std::uint64_t reads =
        redis_.command_calls("zrangebyscore") + redis_.command_calls("zrevrangebyscore");
    std::cout << reads << " mailbox reads for " << POLLS << " polls\n";
    EXPECT_LE(reads, 5u * POLLS) << "mailbox reads for " << POLLS << " polls";

    // What the asker may see is still found, behind the flood.
    fill("PEERPEER", 1);
    const auto answer = client.Get(poll);
    ASSERT_TRUE(answer);
    const json messages = json::parse(answer->body).at("messages");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].at("sender"), "PEERPEER");

    // Eight such pollers on one relay; a pair through the other relay, on the same Redis.
    std::vector<std::unique_ptr<RealPoller>> pollers;
    for (int i = 0; i < 8; ++i) {
        pollers.push_back(
            std::make_unique<RealPoller>(polled_.url(), 0ms, [](const RelayClient& relay_client) {
                relay_client.get_messages(SESSION, 0, FLOODER);
            }));
    }
    LivePair pair(other_.url());
    EXPECT_EQ(pair.outcome(), "");
    for (auto& poller : pollers) {
        testing::expect_served_throughout(*poller);
    }
}

// Hundreds of polls held on one session by the flooding sender itself: its own posts wake none
// of them (no store work per held poll), while a post they may see wakes every one.
TEST_F(RedisRelays, HeldPollsAreNotWokenByPostsTheyMustNotSee) {
    testing::allow_many_descriptors();
    fill(FLOODER, 1);
    constexpr int HELD = 500;
    const std::string held_poll = "GET " + MESSAGES + "?after=1&exclude=" + FLOODER +
                                  "&wait=30 HTTP/1.1\r\nHost: relay\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> polls;
    for (int i = 0; i < HELD; ++i) {
        polls.push_back(std::make_unique<RawConnection>(polled_->port()));
        ASSERT_TRUE(polls.back()->send(held_poll));
    }
    // Each asked the store once; from here on only wakes would ask again.
    std::this_thread::sleep_for(1s);
    redis_.reset_command_counts();
    RealPoller probes(polled_.url(), 100ms, [](const RelayClient& client) { client.health(); });
    httplib::Client poster(polled_.url());
    poster.set_tcp_nodelay(true);
    const std::string own = json({{"sender", FLOODER}, {"type", "x"}}).dump();
    constexpr int POSTS = 24;
    for (int i = 0; i < POSTS; ++i) {
        ASSERT_EQ(poster.Post(MESSAGES, own, "application/json")->status, 200);
        std::this_thread::sleep_for(80ms);
    }
    // Each post's admission and append, and no poll asked again.
    const std::uint64_t scripts = redis_.command_calls("evalsha");
    std::cout << scripts << " store scripts for " << POSTS << " posts beside " << HELD
              << " held polls\n";
    EXPECT_LE(scripts, static_cast<std::uint64_t>(2 * POSTS + 10));
    testing::expect_served_throughout(probes);

    const std::string theirs = json({{"sender", "PEERPEER"}, {"type", "x"}}).dump();
    ASSERT_EQ(poster.Post(MESSAGES, theirs, "application/json")->status, 200);
    int woken = 0;
    for (auto& poll : polls) {
        const auto answer = poll->read_answer(10s);
        if (answer && answer->status == 200) {
            const json messages = json::parse(answer->body).at("messages");
            woken += messages.size() == 1 && messages[0].at("sender") == "PEERPEER" ? 1 : 0;
        }
    }
    EXPECT_EQ(woken, HELD);
    LivePair pair(polled_.url());
    EXPECT_EQ(pair.outcome(), "");
}

}  // namespace
}  // namespace velorin
