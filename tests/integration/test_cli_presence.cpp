// SPDX-License-Identifier: Apache-2.0
// velorin-cli sessions that leave and come back, as processes through a velorin-relay process:
// a terminated one tells its peer, a killed one goes silent, and either is taken back when it
// runs again with the same code; chats say whether they arrived.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/cli_processes.hpp"
#include "velorin/session/session_timings.hpp"

namespace {

using json = nlohmann::json;
using velorin::testing::ChildProcess;
using velorin::testing::cli_session;
using velorin::testing::new_pairing_code;
using velorin::testing::RelayProgram;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads a --json run's events as they come.
class EventReader {
  public:
    explicit EventReader(ChildProcess& process) : process_(process) {}

    // The first event of `type` (with `text` when given) within `limit`; every event read on
    // the way is kept in seen().
    std::optional<json> next(const std::string& type, std::chrono::milliseconds limit,
                             const std::string& text = "") {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const std::optional<std::string> line = process_.read_line(left);
            if (!line)
                return std::nullopt;
            json event = json::parse(*line);
            seen_.push_back(event);
            if (event.value("type", "") == type &&
                (text.empty() || event.value("text", "") == text))
                return event;
        }
        return std::nullopt;
    }
    std::size_t count(const std::string& type) const {
        std::size_t found = 0;
        for (const json& event : seen_)
            found += event.value("type", "") == type;
        return found;
    }

  private:
    ChildProcess& process_;
    std::vector<json> seen_;
};

class CliPresence : public ::testing::Test {
  protected:
    RelayProgram relay_{{"--port", "0", "--quiet"}};
    std::string code_ = new_pairing_code();

    std::unique_ptr<ChildProcess> session(const std::string& name,
                                          std::vector<std::string> arguments = {}) {
        std::vector<std::string> all = {"--code", code_, "--name", name};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return cli_session(relay_.url(), all);
    }

    // A session run again too soon would find the ended one's hello among the fresh ones.
    static void wait_out_stale_grace(Clock::time_point started) {
        std::this_thread::sleep_until(
            started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                          velorin::STALE_MESSAGE_GRACE_SECONDS + 0.3)));
    }
};

TEST_F(CliPresence, ATerminatedSessionTellsItsPeerAndIsTakenBackWhenItRunsAgain) {
    const auto started = Clock::now();
    // Default heartbeats: the other side could only notice silence after 45 s, so what it
    // shows within seconds is the leave it was told of.
    auto bob = session("Bob");
    auto alice = session("Alice", {"--chat", "hello Bob"});
    EventReader bob_events(*bob), alice_events(*alice);
    const auto first = bob_events.next("ready", 20s);
    ASSERT_TRUE(first);
    const auto sent = alice_events.next("chat_sent", 20s);
    ASSERT_TRUE(sent);
    const auto delivered = alice_events.next("chat_delivered", 10s);
    ASSERT_TRUE(delivered);
    EXPECT_EQ((*delivered)["id"], (*sent)["message"]["id"]);
    EXPECT_EQ((*delivered)["text"], "Delivered: hello Bob");
    ASSERT_TRUE(bob_events.next("chat", 10s));

    const auto terminated = Clock::now();
    alice->signal(SIGTERM);
    EXPECT_EQ(alice->wait_for_exit(10s), 0);
    EXPECT_LT(Clock::now() - terminated, 3s) << "leaving waits a second at most";
    const auto left = bob_events.next("peer_left", 2s);
    ASSERT_TRUE(left) << "told within 2 s";
    EXPECT_EQ((*left)["text"], "Alice left.");

    wait_out_stale_grace(started);
    auto again = session("Alice");
    EventReader again_events(*again);
    ASSERT_TRUE(again_events.next("log", 20s));  // connected to the relay
    const auto connected = Clock::now();
    const auto back = bob_events.next("peer_back", 3s);
    ASSERT_TRUE(back) << "paired again within 3 s";
    const auto ready = again_events.next("ready", 3s);
    ASSERT_TRUE(ready);
    EXPECT_LT(Clock::now() - connected, 3s);
    EXPECT_NE((*back)["fingerprint"], (*first)["fingerprint"]);
    EXPECT_EQ((*back)["fingerprint"], (*ready)["fingerprint"]);
    EXPECT_EQ((*back)["rejoined"], true);
    EXPECT_EQ((*back)["text"], "Alice is back. The fingerprint changed to " +
                                   (*ready)["fingerprint"].get<std::string>() +
                                   ": compare it again.");
    EXPECT_EQ(bob_events.count("peer_offline"), 0u);
    EXPECT_EQ(bob_events.count("error"), 0u);
    EXPECT_EQ(again_events.count("error"), 0u);
    again->signal(SIGTERM);
    bob->signal(SIGTERM);
    EXPECT_EQ(again->wait_for_exit(10s), 0);
    EXPECT_EQ(bob->wait_for_exit(10s), 0);
}

TEST_F(CliPresence, AKilledSessionGoesOfflineAndIsTakenBackWhenItRunsAgain) {
    const auto started = Clock::now();
    // Offline after 0.9 s of silence.
    auto bob = session("Bob", {"--heartbeat", "0.3"});
    auto alice = session("Alice", {"--heartbeat", "0.3"});
    EventReader bob_events(*bob);
    ASSERT_TRUE(bob_events.next("peer", 20s));
    // Heard all along while it runs.
    EXPECT_FALSE(bob_events.next("peer_offline", 2s));

    alice->signal(SIGKILL);
    alice->wait_for_exit(10s);
    const auto offline = bob_events.next("peer_offline", 5s);
    ASSERT_TRUE(offline);
    EXPECT_EQ((*offline)["text"], "Alice seems to be offline.");
    EXPECT_EQ(bob_events.count("peer_left"), 0u) << "nothing was told";

    wait_out_stale_grace(started);
    auto again = session("Alice", {"--heartbeat", "0.3"});
    const auto back = bob_events.next("peer_back", 10s);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["rejoined"], true);
    ASSERT_TRUE(bob_events.next("peer", 5s, "Peer identified as Alice."));
    EXPECT_FALSE(bob_events.next("peer_offline", 2s)) << "the new client's heartbeats count";
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait_for_exit(10s), 0);
    bob->signal(SIGTERM);
    EXPECT_EQ(bob->wait_for_exit(10s), 0);
}

}  // namespace
