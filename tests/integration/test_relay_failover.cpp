// SPDX-License-Identifier: Apache-2.0
// Relays that go down in the middle of a transfer while the service stays up: one of two
// instances on one Redis behind the HAProxy example configuration, killed; and a relay on a
// SQLite store killed with SIGKILL and started again on its port and file. The clients retry
// through the gap and the file arrives whole.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_processes.hpp"
#include "support/haproxy_front.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"
#include "support/transfer_pair.hpp"

namespace velorin::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t FILE_BYTES = 24 * MiB;

class RelayFailoverTest : public ::testing::Test {
  protected:
    RelayFailoverTest() {
        write_pattern_file(source(), FILE_BYTES, 7);
        fs::create_directories(inbox());
    }
    fs::path source() const { return folder_.path() / "payload.bin"; }
    fs::path inbox() const { return folder_.path() / "in"; }

    // Moves the file from a sender through `sender_url` to a receiver through `receiver_url`,
    // calls `outage` once the sender is a few chunks in, and checks what arrived. With
    // `clients_wait_out`, both clients are held still while the outage lasts: a restart on a
    // loaded machine can take longer than a client's few quick retries, and what is checked is
    // that the relay kept everything, not how long a client keeps retrying.
    void transfer_through_outage(const std::string& sender_url, const std::string& receiver_url,
                                 bool legacy, const std::function<void()>& outage,
                                 bool clients_wait_out = false) {
        const std::string code = new_pairing_code();
        auto sender = cli_session(
            sender_url, {"--code", code, "--send", source().string(), "--until-sent", "1"});
        std::vector<std::string> receiving = {
            "--code", code, "--receive-dir", inbox().string(), "--until-files", "1"};
        if (legacy) {
            receiving.push_back("--no-streaming");
        }
        auto receiver = cli_session(receiver_url, receiving);

        std::int64_t sent_at_outage = -1;
        while (const auto line = sender->read_line(std::chrono::seconds(60))) {
            const json event = json::parse(*line);
            if (event["type"] == "transfer" && event.contains("bytes_done") &&
                !event["text"].get<std::string>().starts_with("Preparing") &&
                event["bytes_done"].get<std::int64_t>() >= 4 * MiB) {
                sent_at_outage = event["bytes_done"].get<std::int64_t>();
                break;
            }
        }
        ASSERT_GT(sent_at_outage, 0) << "the upload never started";
        if (clients_wait_out) {
            sender->signal(SIGSTOP);
            receiver->signal(SIGSTOP);
        }
        outage();
        if (clients_wait_out) {
            sender->signal(SIGCONT);
            receiver->signal(SIGCONT);
        }
        events_until_exit(*sender);
        const auto received = events_until_exit(*receiver);
        EXPECT_EQ(sender->wait_for_exit(), 0) << sender->read_stderr();
        EXPECT_EQ(receiver->wait_for_exit(), 0) << receiver->read_stderr();
        EXPECT_LT(sent_at_outage, FILE_BYTES) << "the outage came after the upload";
        EXPECT_EQ(events_of_type(received, "received").size(), 1u);
        ASSERT_TRUE(fs::exists(inbox() / "payload.bin"));
        EXPECT_EQ(file_sha256(inbox() / "payload.bin"), file_sha256(source()));
    }

    TempDir folder_;
};

TEST_F(RelayFailoverTest, HaproxyCarriesATransferPastAKilledInstance) {
    RedisServer redis;
    std::vector<std::unique_ptr<RelayProgram>> relays;
    for (int i = 0; i < 2; ++i) {
        relays.push_back(std::make_unique<RelayProgram>(
            std::vector<std::string>{"--port", "0", "--quiet", "--store", redis.uri()}));
    }
    const HaproxyFront front(relays[0]->url(), relays[1]->url());
    transfer_through_outage(front.url(), front.url(), false, [&] {
        relays[0]->signal(SIGKILL);
        relays[0]->wait_for_exit();
    });
}

TEST_F(RelayFailoverTest, SqliteRelayKilledAndRestartedOnItsFileFinishesTheTransfer) {
    const std::string store = "sqlite:" + (folder_.path() / "relay.db").string();
    for (const bool legacy : {false, true}) {
        fs::remove_all(inbox());
        fs::create_directories(inbox());
        auto relay = std::make_unique<RelayProgram>(
            std::vector<std::string>{"--port", "0", "--quiet", "--store", store});
        const std::string url = relay->url();
        transfer_through_outage(
            url, url, legacy,
            [&] {
                const std::string port = std::to_string(relay->port());
                relay->signal(SIGKILL);
                relay->wait_for_exit();
                relay = std::make_unique<RelayProgram>(
                    std::vector<std::string>{"--port", port, "--quiet", "--store", store});
            },
            true);
    }
}

}  // namespace
}  // namespace velorin::testing
