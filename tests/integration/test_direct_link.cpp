// SPDX-License-Identifier: Apache-2.0
// Direct links between two endpoints on loopback, over real sockets and real TLS.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/direct_pair.hpp"
#include "velorin/direct/frames.hpp"

namespace velorin {
namespace {

using testing::DIRECT_HIGHER_ID;
using testing::DIRECT_LOWER_ID;
using testing::pattern_chunk;
using testing::RecordedEndpoint;
using testing::start_recorded_endpoint;

constexpr double LINK_WAIT = 10.0;

// Sends `sizes.size()` chunks of `file_id` over `link` as the peer asks for them.
void send_file(DirectLink& link, const std::string& file_id,
               const std::vector<std::size_t>& sizes) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        ASSERT_TRUE(link.send_chunk(file_id, static_cast<std::int64_t>(i),
                                    pattern_chunk(sizes[i], static_cast<std::uint32_t>(i)),
                                    nullptr))
            << link.down_reason();
    }
}

// Receives them as a session would: a sliding request, each chunk acknowledged once taken.
void receive_file(DirectLink& link, const std::string& file_id,
                  const std::vector<std::size_t>& sizes, std::int64_t window) {
    const auto total = static_cast<std::int64_t>(sizes.size());
    ASSERT_GT(link.want_chunks(file_id, 0, window), 0);
    for (std::int64_t i = 0; i < total; ++i) {
        const std::optional<Bytes> sealed = link.take_chunk(file_id, i, nullptr);
        ASSERT_TRUE(sealed.has_value()) << link.down_reason();
        ASSERT_EQ(*sealed,
                  pattern_chunk(sizes[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(i)))
            << "chunk " << i;
        ASSERT_TRUE(link.acknowledge(file_id, {i, i + 1}));
        if (i + 1 < total)
            link.want_chunks(file_id, i + 1, window);
    }
}

struct Pair {
    SecureBytes key = testing::random_master_key();
    std::unique_ptr<RecordedEndpoint> lower =
        start_recorded_endpoint(key, DIRECT_LOWER_ID, DIRECT_HIGHER_ID);
    std::unique_ptr<RecordedEndpoint> higher =
        start_recorded_endpoint(key, DIRECT_HIGHER_ID, DIRECT_LOWER_ID);
};

// The two ends of the one link both sides settle on: the one the lower ID dialed. (On a loaded
// machine the higher's dial may be used for a moment, until the lower's replaces it.)
std::pair<std::shared_ptr<DirectLink>, std::shared_ptr<DirectLink>> converged_links(Pair& pair) {
    std::shared_ptr<DirectLink> lower;
    std::shared_ptr<DirectLink> higher;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        lower = pair.lower->endpoint->link();
        higher = pair.higher->endpoint->link();
        if (lower && higher && lower->dialer_id() == DIRECT_LOWER_ID &&
            higher->dialer_id() == DIRECT_LOWER_ID)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {lower, higher};
}

TEST(DirectLink, BothSidesKeepTheLinkTheLowerIdDialedAndMoveChunksBothWays) {
    Pair pair;
    pair.lower->pair_with(*pair.higher);
    // Both dial at once on one machine, so both directions succeed; both end on the lower's dial.
    const auto links = converged_links(pair);
    const std::shared_ptr<DirectLink> lower_link = links.first;
    const std::shared_ptr<DirectLink> higher_link = links.second;
    ASSERT_TRUE(lower_link && higher_link);
    EXPECT_EQ(lower_link->dialer_id(), DIRECT_LOWER_ID);
    EXPECT_EQ(higher_link->dialer_id(), DIRECT_LOWER_ID);
    EXPECT_TRUE(lower_link->dialed_here());
    EXPECT_FALSE(higher_link->dialed_here());

    // Whole, empty and odd-sized sealed chunks, in both directions at once.
    const std::vector<std::size_t> down_sizes = {
        MAX_SEALED_CHUNK, CHUNK_OVERHEAD, 1000, MAX_SEALED_CHUNK, 77777, MAX_SEALED_CHUNK};
    const std::vector<std::size_t> up_sizes = {MAX_SEALED_CHUNK, 5000, MAX_SEALED_CHUNK};
    std::thread lower_sends([&] { send_file(*lower_link, "fileFromLowerAAAAAAAAA", down_sizes); });
    std::thread higher_sends([&] { send_file(*higher_link, "fileFromHigherBBBBBBBB", up_sizes); });
    std::thread lower_receives(
        [&] { receive_file(*lower_link, "fileFromHigherBBBBBBBB", up_sizes, 2); });
    receive_file(*higher_link, "fileFromLowerAAAAAAAAA", down_sizes, 4);
    lower_sends.join();
    higher_sends.join();
    lower_receives.join();

    // Every acknowledgement reached the sender, in order.
    const auto acks_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pair.lower->acks_seen().size() < down_sizes.size() &&
           std::chrono::steady_clock::now() < acks_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto acks = pair.lower->acks_seen();
    ASSERT_EQ(acks.size(), down_sizes.size());
    for (std::size_t i = 0; i < acks.size(); ++i) {
        EXPECT_EQ(acks[i].first, "fileFromLowerAAAAAAAAA");
        EXPECT_EQ(acks[i].second.first, static_cast<std::int64_t>(i));
        EXPECT_EQ(acks[i].second.end, static_cast<std::int64_t>(i) + 1);
    }
    for (const auto* side : {pair.lower.get(), pair.higher.get()}) {
        const std::vector<std::string> events = side->events_seen();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "up");
        for (const std::string& event : events)
            EXPECT_TRUE(event == "up" || event == "down: replaced by a newer link") << event;
    }
}

TEST(DirectLink, ASenderWaitsForTheReceiversRequestAndSkipsWhatItAlreadyHas) {
    Pair pair;
    pair.lower->pair_with(*pair.higher);
    const auto links = converged_links(pair);
    const std::shared_ptr<DirectLink> sender = links.first;
    const std::shared_ptr<DirectLink> receiver = links.second;
    ASSERT_TRUE(sender && receiver);
    const std::string file = "resumedFileAAAAAAAAAAA";

    // Nothing is asked for yet: the send waits, and gives up when told to.
    const auto started = std::chrono::steady_clock::now();
    const auto give_up_soon = [&] {
        return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300);
    };
    EXPECT_FALSE(sender->send_chunk(file, 0, pattern_chunk(100, 0), give_up_soon));
    EXPECT_TRUE(sender->is_up());

    // A resumed download asks from chunk 3: the sender learns where to start, and chunks before
    // it are not sent at all.
    ASSERT_EQ(receiver->want_chunks(file, 3, 2), 2);
    const std::optional<ChunkRange> wanted = sender->wanted(file, nullptr);
    ASSERT_TRUE(wanted.has_value());
    EXPECT_EQ(wanted->first, 3);
    EXPECT_EQ(wanted->end, 5);
    EXPECT_TRUE(sender->send_chunk(file, 2, pattern_chunk(100, 2), nullptr));
    EXPECT_TRUE(sender->send_chunk(file, 3, pattern_chunk(100, 3), nullptr));
    EXPECT_EQ(receiver->take_chunk(file, 3, nullptr), pattern_chunk(100, 3));
    EXPECT_TRUE(receiver->is_up());
}

TEST(DirectLink, RequestsOfOneLinkStayWithinItsBound) {
    Pair pair;
    pair.lower->pair_with(*pair.higher);
    const auto link = pair.higher->endpoint->wait_link(LINK_WAIT);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->want_chunks("firstFileAAAAAAAAAAAAA", 0, 12), 12);
    EXPECT_EQ(link->want_chunks("secondFileAAAAAAAAAAAA", 0, 12), MAX_LINK_RECEIVE_CHUNKS - 12);
    EXPECT_EQ(link->want_chunks("thirdFileAAAAAAAAAAAAA", 0, 1), 0);
    // Sliding forward keeps a file's share; forgetting a file frees it.
    EXPECT_EQ(link->want_chunks("firstFileAAAAAAAAAAAAA", 5, 12), 12);
    link->forget_file("secondFileAAAAAAAAAAAA");
    EXPECT_EQ(link->want_chunks("thirdFileAAAAAAAAAAAAA", 0, 8), MAX_LINK_RECEIVE_CHUNKS - 12);
}

TEST(DirectLink, OnlyThePairedPeerCompletesAHandshake) {
    // A wrong key on the other side, and a dial that reaches its own listener (as a dial to the
    // peer's loopback would on a machine where the ports happen to match).
    SecureBytes key = testing::random_master_key();
    auto lower = start_recorded_endpoint(key, DIRECT_LOWER_ID, DIRECT_HIGHER_ID);
    auto stranger =
        start_recorded_endpoint(testing::random_master_key(), DIRECT_HIGHER_ID, DIRECT_LOWER_ID);
    lower->pair_with(*stranger);
    auto self = start_recorded_endpoint(key, DIRECT_HIGHER_ID, DIRECT_LOWER_ID);
    self->endpoint->connect(self->endpoint->candidates_payload());

    std::this_thread::sleep_for(std::chrono::seconds(3));  // several dial rounds
    EXPECT_EQ(lower->endpoint->link(), nullptr);
    EXPECT_EQ(stranger->endpoint->link(), nullptr);
    EXPECT_EQ(self->endpoint->link(), nullptr);
    EXPECT_TRUE(lower->events_seen().empty());
    EXPECT_TRUE(self->events_seen().empty());
}

TEST(DirectLink, EachSideSeesTheOtherCloseAndTheyDialAgain) {
    Pair pair;
    pair.lower->pair_with(*pair.higher);
    const auto links = converged_links(pair);
    const std::shared_ptr<DirectLink> first = links.first;
    const std::shared_ptr<DirectLink> peer_side = links.second;
    ASSERT_TRUE(first && peer_side);
    first->close();
    ASSERT_TRUE(peer_side->wait_down(5));
    EXPECT_EQ(peer_side->down_reason(), "the peer closed the link");
    // The close frame reaches the peer before this side's own thread has ended its link.
    ASSERT_TRUE(first->wait_down(5));
    EXPECT_EQ(first->down_reason(), "closed here");
    // No session stopped, so both dial again and a new link comes up.
    std::shared_ptr<DirectLink> again;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        again = pair.lower->endpoint->link();
        if (again && again != first && pair.higher->endpoint->link())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(again && again != first);
    EXPECT_TRUE(again->is_up());
    const auto events = pair.higher->events_seen();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1], "down: the peer closed the link");
}

TEST(DirectLink, TheListenerClosesWhenItsOwnerStops) {
    Pair pair;
    pair.lower->pair_with(*pair.higher);
    const auto link = pair.lower->endpoint->wait_link(LINK_WAIT);
    ASSERT_TRUE(link);
    const std::uint16_t port = pair.higher->endpoint->port();
    pair.higher->endpoint->stop();
    EXPECT_TRUE(link->wait_down(5));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool refused = false;
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
        ::close(fd);
        if (!refused)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(refused) << "the port still accepts connections";
}

}  // namespace
}  // namespace velorin
