// SPDX-License-Identifier: Apache-2.0
// The velorin-relay program attacked as the open internet would, with no key and no token:
// header floods, endless bodies, trickling and idle connection floods, crowds of pollers and a
// full mailbox. Each attack is scaled down (short deadlines, smaller counts) where the principle
// stays the same; each asserts that the relay's peak memory stays bounded and that a real
// client's polls are answered all along.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/attacked_relay.hpp"
#include "support/raw_http.hpp"
#include "support/transfer_pair.hpp"
#include "velorin/common/errors.hpp"
#include "velorin/net/http.hpp"
#include "velorin/net/relay_client.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

constexpr std::uint64_t MiB = 1024 * 1024;
using testing::allow_many_descriptors;
using testing::AttackedRelay;

void expect_peak_below(std::uint64_t peak, std::uint64_t bound) {
    testing::expect_memory_below(peak, bound, "peak resident memory");
}
const std::string SESSION = "ABCDEFGHIJ";
const std::string MESSAGES = "/v1/sessions/" + SESSION + "/messages";

using testing::expect_served_throughout;
using testing::RealPoller;

// Sends `total` bytes made of `block` repeated after `start` until the relay stops taking them;
// gives the bytes it took.
std::uint64_t flood(int port, const std::string& start, const std::string& block,
                    std::uint64_t total) {
    RawConnection connection(port);
    if (!connection.send(start)) {
        return 0;
    }
    std::uint64_t sent = start.size();
    // The total is checked before each block, so the count can pass it by less than one block.
    // Bytes count once the socket has taken them, even if they still wait in system buffers and
    // the relay has not read them.
    while (sent < total && connection.send(block)) {
        sent += block.size();
    }
    return sent;
}

// Runs the same flood on several connections at once and gives the largest amount taken by one of
// them, not the sum.
std::uint64_t parallel_floods(int count, int port, const std::string& start,
                              const std::string& block, std::uint64_t total) {
    std::vector<std::thread> attackers;
    std::atomic<std::uint64_t> largest{0};
    for (int i = 0; i < count; ++i) {
        attackers.emplace_back([&] {
            const std::uint64_t sent = flood(port, start, block, total);
            std::uint64_t seen = largest.load();
            // Atomic maximum: a failed exchange reloads the current value into seen. If this
            // thread has 5 and another has just stored 9, seen becomes 9 and the loop ends without
            // overwriting it.
            while (sent > seen && !largest.compare_exchange_weak(seen, sent)) {
            }
        });
    }
    for (auto& attacker : attackers) {
        attacker.join();
    }
    return largest;
}

// Repeats whole units only, so the result may be slightly longer than asked: 1 MiB of the 5-byte
// "a:b\r\n" becomes 209716 lines, or 1048580 bytes. No line is cut in half where two blocks meet.
std::string repeated(const std::string& unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) {
        out += unit;
    }
    return out;
}

TEST(HostileRelayFront, MillionsOfTinyHeaderLinesAreCutAtTheHeaderBound) {
    AttackedRelay relay({});
    RealPoller poller(relay.url());
    // 4 x 30 MiB of "a:b" lines: the relay answers 431 after 32 KiB and stops reading.
    const std::uint64_t taken = parallel_floods(4, relay.port(), "GET /health HTTP/1.1\r\n",
                                                repeated("a:b\r\n", MiB), 30 * MiB);
    EXPECT_LT(taken, 16 * MiB);
    expect_peak_below(relay.peak_memory(), 64 * MiB);
    expect_served_throughout(poller);
}

TEST(HostileRelayFront, ChunkedAndLengthlessBodiesAreCutAtTheRouteCap) {
    AttackedRelay relay({});
    RealPoller poller(relay.url());
    const std::string chunk = "100000\r\n" + std::string(MiB, '[') + "\r\n";
    const std::uint64_t chunked = parallel_floods(
        4, relay.port(),
        "POST " + MESSAGES + " HTTP/1.1\r\nHost: r\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
        256 * MiB);
    // Without a length the body is none: what follows is read as the next request.
    const std::uint64_t lengthless =
        parallel_floods(4, relay.port(), "POST " + MESSAGES + " HTTP/1.1\r\nHost: r\r\n\r\n",
                        std::string(MiB, '{'), 256 * MiB);
    const std::uint64_t declared =
        parallel_floods(4, relay.port(),
                        "POST /v1/sessions/" + SESSION +
                            "/files/AbCdEfGhIjKlMnOpQrSt-_/chunks/0 HTTP/1.1\r\nHost: r\r\n"
                            "Content-Length: 1000000000000\r\n\r\n",
                        std::string(MiB, 'c'), 256 * MiB);
    for (const std::uint64_t taken : {chunked, lengthless, declared}) {
        EXPECT_LT(taken, 32 * MiB);
    }
    expect_peak_below(relay.peak_memory(), 64 * MiB);
    expect_served_throughout(poller);
}

// Keeps `count` connections open, each doing `step` every `every`, and opens a new one for every
// one the relay closes; gives how many it had to reopen.
class ConnectionCrowd {
  public:
    // From `from` (another loopback address) when given.
    ConnectionCrowd(int port, int count, std::string first, std::string step,
                    std::chrono::milliseconds every, std::string from = {})
        : thread_([=, this] {
              std::vector<std::unique_ptr<RawConnection>> crowd;
              const auto open = [&] {
                  try {
                      auto connection = std::make_unique<RawConnection>(port, from);
                      connection->send(first);
                      return connection;
                  } catch (const std::runtime_error&) {
                      return std::unique_ptr<RawConnection>();
                  }
              };
              for (int i = 0; i < count && !stop_; ++i) {
                  crowd.push_back(open());
              }
              gathered_ = true;
              while (!stop_) {
                  for (auto& connection : crowd) {
                      if (!connection || (!step.empty() && !connection->send(step)) ||
                          connection->closed_within(0ms)) {
                          connection = open();
                          ++reopened_;
                      }
                  }
                  std::this_thread::sleep_for(every);
              }
          }) {}
    ~ConnectionCrowd() {
        stop_ = true;
        thread_.join();
    }
    int reopened() const { return reopened_; }
    // Whether the whole crowd was opened once.
    bool gathered() const { return gathered_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> gathered_{false};
    std::atomic<int> reopened_{0};
    std::thread thread_;
};

// A crowd of `count` connections against a relay started with `flags`: the relay must cut some
// of them (so they reconnect) while a real client is served throughout.
void expect_crowd_cut(const std::vector<std::string>& flags, int count, const std::string& first,
                      const std::string& step) {
    allow_many_descriptors();
    AttackedRelay relay(flags);
    RealPoller poller(relay.url());
    {
        ConnectionCrowd crowd(relay.port(), count, first, step, 100ms);
        std::this_thread::sleep_for(3s);
        EXPECT_GT(crowd.reopened(), 0) << "the relay never cut a connection of the crowd";
    }
    expect_peak_below(relay.peak_memory(), 64 * MiB);
    expect_served_throughout(poller);
}

TEST(HostileRelayFront, TricklingHeadersAreCutAtTheHeaderDeadline) {
    // One header byte every 100 ms against a 1 s header deadline.
    expect_crowd_cut({"--header-timeout", "1"}, 260, "G", "E");
}

TEST(HostileRelayFront, IdleConnectionsThatReconnectAreShedForRealClients) {
    expect_crowd_cut({"--max-connections", "300"}, 1000, "", "");
}

// 2,100 connections from one address that send part of a request and then wait (each holds
// its slot until the header deadline) against a relay that serves 1,900 (21,000 against 19,000
// scaled down; this process may not hold that many sockets): that address is
// refused more, and makes room for others from its own, while a real client from another
// address keeps its connection and a newcomer from a third is served.
TEST(HostileRelayFront, SlowHeadersFromOneAddressDoNotCrowdOutOthers) {
    allow_many_descriptors();
    // A header deadline the test never reaches: the crowd stays as slow as it is.
    AttackedRelay relay({"--max-connections", "1900", "--header-timeout", "300"});
    RealPoller poller(relay.url(), 200ms);
    {
        ConnectionCrowd crowd(relay.port(), 2'100, "GET /health HTTP/1.1\r\nHost: a\r\n", "", 500ms,
                              "127.0.0.2");
        ASSERT_TRUE(testing::eventually([&] { return crowd.gathered(); }, 30s));
        ASSERT_TRUE(testing::eventually([&] { return crowd.reopened() > 0; }, 10s))
            << "the relay never refused the crowd";
        for (int i = 0; i < 3; ++i) {
            RawConnection newcomer(relay.port(), "127.0.0.3");
            ASSERT_TRUE(newcomer.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
            const auto answer = newcomer.read_answer();
            ASSERT_TRUE(answer) << "a newcomer from another address got no answer";
            EXPECT_EQ(answer->status, 200) << answer->body;
        }
    }
    expect_served_throughout(poller);
}

TEST(HostileRelayFront, HundredsOfOrdinaryPollersAreAllAnswered) {
    allow_many_descriptors();
    AttackedRelay relay({});
    std::vector<std::unique_ptr<RealPoller>> pollers;
    for (int i = 0; i < 300; ++i) {
        pollers.push_back(std::make_unique<RealPoller>(relay.url(), 800ms));
    }
    std::this_thread::sleep_for(3s);
    for (auto& poller : pollers) {
        poller->request_stop();
    }
    for (auto& poller : pollers) {
        expect_served_throughout(*poller);
    }
    expect_peak_below(relay.peak_memory(), 96 * MiB);
}

TEST(HostileRelayFront, AFullMailboxIsAnsweredInBoundedPages) {
    AttackedRelay relay({"--max-messages", "5000"});
    const RelayClient client(relay.url(), 10.0);
    const nlohmann::json message = {{"sender", "AAAAAAAA"}, {"p", std::string(32 * 1024, 'm')}};
    constexpr int COUNT = 1000;  // 32 MiB in the mailbox
    for (int i = 0; i < COUNT; ++i) {
        client.post_message(SESSION, message);
    }
    const std::uint64_t filled = relay.memory();

    RealPoller poller(relay.url());
    std::vector<std::thread> readers;
    std::atomic<int> largest_page{0};
    std::atomic<int> pages{0};
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            const RelayClient reader(relay.url(), 10.0);
            for (int round = 0; round < 10; ++round) {
                const auto messages = reader.get_messages(SESSION, 0);
                largest_page = std::max<int>(largest_page, static_cast<int>(messages.size()));
                ++pages;
            }
            http_close_idle_connections();
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(pages, 40);
    // About 1 MiB of 32 KiB messages per answer, however full the mailbox.
    EXPECT_LE(largest_page, 33);
    EXPECT_GE(largest_page, 30);
    expect_peak_below(relay.peak_memory(), filled + 32 * MiB);
    expect_served_throughout(poller);
    http_close_idle_connections();
}

}  // namespace
}  // namespace velorin
