// SPDX-License-Identifier: Apache-2.0
// A rolling restart behind HAProxy: two relays on one Redis, each stopped with SIGTERM and
// started again in turn while pairs chat and send files through the front. Every request is
// answered: HAProxy counts no failed one, and every file and chat line arrives.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_processes.hpp"
#include "support/free_port.hpp"
#include "support/haproxy_front.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"
#include "support/transfer_pair.hpp"

namespace velorin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives pairs of command-line sessions through a proxy on one thread, while the main thread stops
// and replaces the two relays behind it. The two threads share the atomic restarts_done; the list
// of rounds belongs to the traffic thread until it is joined, and only then does the main thread
// read it. Relays keep their ports and their Redis across a restart, so the proxy's server list
// and the stored state stay valid. The results are judged twice: pair by pair from exit codes,
// chats and file digests, then from the proxy's own counters.
constexpr std::int64_t FILE_BYTES = 16 * MiB;
constexpr int CHATS = 5;

// The exit codes start at -1, so a value that was not filled in cannot pass for a clean exit.
struct Round {
    int sender_exit = -1;
    int receiver_exit = -1;
    std::size_t chats = 0;
    bool file_whole = false;
    std::string errors;
};

// One pair: CHATS chat lines, then the file, through `url`.
Round chat_and_send(const std::string& url, const fs::path& source, const fs::path& inbox) {
    // Emptied first, so a payload found here later can only have come from this pair.
    fs::remove_all(inbox);
    fs::create_directories(inbox);
    const std::string code = new_pairing_code();
    std::vector<std::string> sending = {"--code", code};
    for (int i = 0; i < CHATS; ++i) {
        sending.insert(sending.end(), {"--chat", "line " + std::to_string(i)});
    }
    sending.insert(sending.end(), {"--send", source.string(), "--until-sent", "1"});
    auto sender = cli_session(url, sending);
    auto receiver =
        cli_session(url, {"--code", code, "--receive-dir", inbox.string(), "--until-files", "1",
                          "--until-chats", std::to_string(CHATS)});
    // Both sessions are started before either one's events are read, as a transfer needs its two
    // ends running together.
    const auto sent = events_until_exit(*sender);
    const auto received = events_until_exit(*receiver);
    Round round;
    round.sender_exit = sender->wait_for_exit();
    round.receiver_exit = receiver->wait_for_exit();
    round.errors = sender->read_stderr() + receiver->read_stderr();
    // A failed sender adds its events to the message, without the transfer events that carry
    // bytes_done, which would bury the rest.
    if (round.sender_exit != 0) {
        for (const auto& event : sent) {
            if (event["type"] != "transfer" || !event.contains("bytes_done")) {
                round.errors += event.dump() + "\n";
            }
        }
    }
    round.chats = events_of_type(received, "chat").size();
    const fs::path arrived = inbox / source.filename();
    round.file_whole = fs::exists(arrived) && file_sha256(arrived) == file_sha256(source);
    return round;
}

// Turns the zero-based index into the proxy's server name: 0 asks for "relay1". A row without a
// status gives "", which differs from "UP", so the caller's polling goes on.
std::string relay_server_status(const HaproxyFront& front, int index) {
    const auto row = front.stats("relays", "relay" + std::to_string(index + 1));
    const auto found = row.find("status");
    return found == row.end() ? std::string() : found->second;
}

TEST(RelayRollingRestart, NoRequestFailsWhileEachRelayRestartsInTurn) {
    TempDir folder;
    const fs::path source = folder.path() / "payload.bin";
    write_pattern_file(source, FILE_BYTES, 11);
    RedisServer redis;
    const auto relay_arguments = [&](int port) {
        return std::vector<std::string>{"--port", std::to_string(port), "--quiet", "--store",
                                        redis.uri()};
    };
    std::vector<int> ports;
    std::vector<std::unique_ptr<RelayProgram>> relays;
    for (int i = 0; i < 2; ++i) {
        // The port is remembered because the front gets the two URLs once; a restarted relay must
        // come back at the same address.
        ports.push_back(free_loopback_port());
        relays.push_back(std::make_unique<RelayProgram>(relay_arguments(ports.back())));
    }
    const HaproxyFront front(relays[0]->url(), relays[1]->url());

    std::atomic<bool> restarts_done{false};
    std::vector<Round> rounds;
    std::thread traffic([&] {
        // Pairs one after another until the restarts are over; the one under way then ends.
        for (int i = 0; !restarts_done; ++i) {
            // A numbered inbox for each pair: "in0", "in1" and so on.
            rounds.push_back(
                chat_and_send(front.url(), source, folder.path() / ("in" + std::to_string(i))));
        }
    });
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("relay " + std::to_string(i + 1));
        relays[i]->signal(SIGTERM);
        EXPECT_EQ(relays[i]->wait_for_exit(15s), 0) << relays[i]->read_stderr();
        // The new program is built before the old object is destroyed, so the port is free only
        // because the old process was waited for above.
        relays[i] = std::make_unique<RelayProgram>(relay_arguments(ports[i]));
        // Back in HAProxy's rotation before the next one goes.
        for (int wait = 0; wait < 200 && relay_server_status(front, i) != "UP"; ++wait) {
            std::this_thread::sleep_for(50ms);
        }
        // An EXPECT, not an ASSERT: returning here would destroy a thread that is still joinable,
        // which ends the whole test program.
        EXPECT_EQ(relay_server_status(front, i), "UP");
    }
    restarts_done = true;
    traffic.join();

    ASSERT_FALSE(rounds.empty());
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        SCOPED_TRACE("pair " + std::to_string(i));
        EXPECT_EQ(rounds[i].sender_exit, 0) << rounds[i].errors;
        EXPECT_EQ(rounds[i].receiver_exit, 0) << rounds[i].errors;
        EXPECT_EQ(rounds[i].chats, static_cast<std::size_t>(CHATS));
        EXPECT_TRUE(rounds[i].file_whole);
    }
    const auto frontend = front.stats("velorin", "FRONTEND");
    const auto backend = front.stats("relays", "BACKEND");
    ASSERT_FALSE(frontend.empty());
    ASSERT_FALSE(backend.empty());
    // Zero failures mean something only if requests did pass through the front.
    EXPECT_GT(std::stoll(frontend.at("req_tot")), 0);
    for (const char* column : {"hrsp_5xx", "ereq"}) {
        EXPECT_EQ(frontend.at(column), "0") << "front " << column;
    }
    for (const char* column : {"hrsp_5xx", "eresp", "dresp"}) {
        EXPECT_EQ(backend.at(column), "0") << "back " << column;
    }
}

}  // namespace
}  // namespace velorin::testing
