// SPDX-License-Identifier: Apache-2.0
// Strangers and misbehaving peers against a direct link's listener, over real sockets on
// loopback, while a real link goes on moving data.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "support/direct_pair.hpp"
#include "velorin/direct/dial.hpp"
#include "velorin/direct/direct_listener.hpp"
#include "velorin/direct/frames.hpp"

namespace velorin {
namespace {

using testing::DIRECT_HIGHER_ID;
using testing::DIRECT_LOWER_ID;
using testing::DIRECT_SESSION_ID;
using testing::pattern_chunk;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int loopback_connection(std::uint16_t port, bool nonblocking = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (result != 0 && !(nonblocking && errno == EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Seconds until the other end closes `fd` (end of stream or reset), reading and dropping what
// it says meanwhile; a negative number when it is still open after `limit` seconds.
double seconds_until_closed(int fd, double limit) {
    const auto start = Clock::now();
    char buffer[4096];
    while (seconds_since(start) < limit) {
        pollfd item{fd, POLLIN, 0};
        ::poll(&item, 1, 50);
        if (item.revents == 0)
            continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return seconds_since(start);
    }
    return -1.0;
}

std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// A listener with the real peer linked to it through the real dialer, moving chunks from the
// dialer to the listener's side until stopped.
class LinkUnderAttack : public ::testing::Test {
  protected:
    void SetUp() override {
        psk_ = derive_link_psk(key_, DIRECT_SESSION_ID, DIRECT_LOWER_ID, DIRECT_HIGHER_ID);
        listener_ = DirectListener::start(psk_, timings_, [this](detail::TlsConnection c) {
            served_ = DirectLink::start(std::move(c), DIRECT_LOWER_ID, false, timings_, {});
            served_ready_ = true;
        });
        std::optional<detail::TlsConnection> dialed = detail::dial_first(
            {{CANDIDATE_LOOPBACK, "127.0.0.1", listener_->port()}}, psk_, timings_, stopping_);
        ASSERT_TRUE(dialed.has_value());
        dialer_ = DirectLink::start(std::move(*dialed), DIRECT_LOWER_ID, true, timings_, {});
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!served_ready_ && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(served_ready_);
        mover_ = std::thread([this] { _move(); });
    }

    void TearDown() override {
        stopping_ = true;
        if (mover_.joinable())
            mover_.join();
        // Every thread leaves OpenSSL alone before the program's exit tears it down.
        for (const auto& link : {dialer_, served_}) {
            if (link) {
                link->close();
                link->wait_down(5);
            }
        }
        if (listener_) {
            listener_->stop();
            listener_->wait_stopped(5);
        }
    }

    // The receiving side asks for one chunk at a time and counts what it gets.
    void _move() {
        const std::string file = "movingFileAAAAAAAAAAAA";
        std::thread sender([this, file] {
            for (std::int64_t i = 0; !stopping_; ++i) {
                if (!dialer_->send_chunk(file, i, pattern_chunk(64 * 1024, 1),
                                         [this] { return stopping_.load(); }))
                    return;
            }
        });
        for (std::int64_t i = 0; !stopping_; ++i) {
            if (served_->want_chunks(file, i, 4) == 0)
                break;
            if (!served_->take_chunk(file, i, [this] { return stopping_.load(); }))
                break;
            ++moved_;
        }
        stopping_ = true;
        sender.join();
    }

    DirectTimings timings_ = testing::quick_direct_timings();
    SecureBytes key_ = testing::random_master_key();
    LinkPsk psk_;
    std::shared_ptr<DirectListener> listener_;
    std::shared_ptr<DirectLink> served_;
    std::atomic<bool> served_ready_{false};
    std::shared_ptr<DirectLink> dialer_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::int64_t> moved_{0};
    std::thread mover_;
};

TEST_F(LinkUnderAttack, StrangersAreClosedWithinTheHandshakeBound) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Bytes noise = pattern_chunk(64 * 1024, 7);
    const std::vector<Case> cases = {
        {"garbage", std::string(noise.begin(), noise.end())},
        {"an HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"the start of a TLS record that never ends", std::string("\x16\x03\x01\x02\x00\x01", 6)},
        {"nothing at all", ""},
    };
    const double bound = timings_.handshake_timeout_seconds + 1.0;
    for (const Case& stranger : cases) {
        const int fd = loopback_connection(listener_->port());
        ASSERT_GE(fd, 0) << stranger.name;
        if (!stranger.bytes.empty())
            ::send(fd, stranger.bytes.data(), stranger.bytes.size(), MSG_NOSIGNAL);
        const double closed = seconds_until_closed(fd, bound + 2.0);
        ::close(fd);
        EXPECT_GE(closed, 0.0) << stranger.name << " was never closed";
        EXPECT_LE(closed, bound) << stranger.name;
    }
    // A TLS client with another session's key completes nothing.
    const LinkPsk wrong = derive_link_psk(testing::random_master_key(), DIRECT_SESSION_ID,
                                          DIRECT_LOWER_ID, DIRECT_HIGHER_ID);
    std::atomic<bool> never{false};
    const auto started = Clock::now();
    EXPECT_FALSE(detail::dial_first({{CANDIDATE_LOOPBACK, "127.0.0.1", listener_->port()}}, wrong,
                                    timings_, never));
    EXPECT_LE(seconds_since(started), bound);

    const std::int64_t before = moved_;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(moved_, before) << "the real link stopped moving";
    EXPECT_TRUE(dialer_->is_up() && served_->is_up()) << served_->down_reason();
}

TEST_F(LinkUnderAttack, AThousandConnectionsAtOnceAreBoundedAndTheRealLinkGoesOn) {
    constexpr int CONNECTIONS = 1000;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const std::size_t threads_before = thread_count();
    const std::int64_t moved_before = moved_;
    std::vector<int> fds;
    for (int i = 0; i < CONNECTIONS; ++i) {
        const int fd = loopback_connection(listener_->port(), true);
        if (fd >= 0)
            fds.push_back(fd);
    }
    ASSERT_GT(fds.size(), CONNECTIONS * 9 / 10);

    // Every one of them is closed by the listener, never more handshakes than its bound run at
    // once, and no thread is spent on them.
    const auto started = Clock::now();
    std::size_t most_handshakes = 0;
    std::size_t most_threads = 0;
    std::vector<bool> closed(fds.size(), false);
    std::size_t open = fds.size();
    const double limit = 30.0;
    while (open > 0 && seconds_since(started) < limit) {
        most_handshakes = std::max(most_handshakes, listener_->handshakes());
        most_threads = std::max(most_threads, thread_count());
        std::vector<pollfd> items;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!closed[i]) {
                items.push_back({fds[i], POLLIN, 0});
                which.push_back(i);
            }
        }
        ::poll(items.data(), items.size(), 50);
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (items[k].revents == 0)
                continue;
            char byte;
            const ssize_t got = ::recv(items[k].fd, &byte, 1, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                closed[which[k]] = true;
                --open;
            }
        }
    }
    const double took = seconds_since(started);
    for (const int fd : fds)
        ::close(fd);
    EXPECT_EQ(open, 0u) << "connections still open after " << limit << " s";
    EXPECT_LE(most_handshakes, timings_.max_handshakes);
    EXPECT_LE(most_threads, threads_before + 2);
    std::cout << "1,000 connections closed in " << took << " s; the real link moved "
              << (moved_ - moved_before) << " chunks of 64 KiB meanwhile\n";
    EXPECT_GT(moved_, moved_before);
    EXPECT_TRUE(dialer_->is_up() && served_->is_up()) << served_->down_reason();

    // And the paired peer still gets in.
    std::atomic<bool> never{false};
    EXPECT_TRUE(detail::dial_first({{CANDIDATE_LOOPBACK, "127.0.0.1", listener_->port()}}, psk_,
                                   timings_, never));
}

// Writes `bytes` whole on a nonblocking TLS connection.
void write_all(detail::TlsConnection& connection, const Bytes& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        std::size_t written = 0;
        if (SSL_write_ex(connection.ssl.get(), bytes.data() + offset, bytes.size() - offset,
                         &written) == 1) {
            offset += written;
            continue;
        }
        pollfd item{connection.socket.fd(), POLLOUT | POLLIN, 0};
        ::poll(&item, 1, 100);
    }
}

// A listener whose links record why they went down, and the paired peer's dial done by hand, so
// that it can send what a real link never would.
struct HandDialedPeer {
    DirectTimings timings = testing::quick_direct_timings();
    SecureBytes key = testing::random_master_key();
    LinkPsk psk = derive_link_psk(key, DIRECT_SESSION_ID, DIRECT_LOWER_ID, DIRECT_HIGHER_ID);
    struct Record {
        std::mutex mutex;
        std::shared_ptr<DirectLink> link;
        std::optional<std::string> reason;
    };
    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::shared_ptr<DirectListener> listener;
    std::optional<detail::TlsConnection> connection;

    HandDialedPeer() {
        listener = DirectListener::start(psk, timings, [this](detail::TlsConnection c) {
            DirectLink::Events events;
            events.on_down = [record = record](DirectLink&, const std::string& reason) {
                std::lock_guard lock(record->mutex);
                record->reason = reason;
            };
            auto link =
                DirectLink::start(std::move(c), DIRECT_LOWER_ID, false, timings, std::move(events));
            std::lock_guard lock(record->mutex);
            record->link = std::move(link);
        });
        std::atomic<bool> never{false};
        connection = detail::dial_first({{CANDIDATE_LOOPBACK, "127.0.0.1", listener->port()}}, psk,
                                        timings, never);
        if (connection)
            write_all(*connection,
                      Bytes(std::begin(detail::FIRST_FRAME), std::end(detail::FIRST_FRAME)));
    }

    ~HandDialedPeer() {
        listener->stop();
        listener->wait_stopped(5);
        std::shared_ptr<DirectLink> link;
        {
            std::lock_guard lock(record->mutex);
            link = std::move(record->link);  // the link's events hold the record
        }
        if (link) {
            link->close();
            link->wait_down(5);
        }
    }

    // Why the listener's side of the link went down, once it did within `seconds`.
    std::optional<std::string> down_reason(double seconds) const {
        const auto start = Clock::now();
        while (seconds_since(start) < seconds) {
            {
                std::lock_guard lock(record->mutex);
                if (record->reason)
                    return record->reason;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
};

TEST(HostileDirectPeer, AMalformedFrameOrAChunkNotAskedForEndsTheLink) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* reason;
    };
    Bytes oversized = {static_cast<std::uint8_t>(FrameType::chunk), 0x7f, 0xff, 0xff, 0xff};
    Bytes keepalive_with_body = {static_cast<std::uint8_t>(FrameType::keepalive), 0, 0, 0, 1, 0};
    Bytes greedy_want = control_frame(FrameType::want, "someFileAAAAAAAAAAAAAA", 0, 1);
    greedy_want[greedy_want.size() - 1] = 200;  // end 200: more than a want may ask for
    Bytes chunk = chunk_frame_head("someFileAAAAAAAAAAAAAA", 0, CHUNK_OVERHEAD);
    chunk.resize(chunk.size() + CHUNK_OVERHEAD, 0);
    const std::vector<Case> cases = {
        {"an unknown type", {9, 0, 0, 0, 0}, "a malformed frame: An unknown frame type."},
        {"a chunk longer than any", oversized,
         "a malformed frame: A chunk frame of impossible size."},
        {"a keep-alive with a body", keepalive_with_body,
         "a malformed frame: A keep-alive or close frame with a body."},
        {"a want for too much", greedy_want, "a malformed frame: A want for too many chunks."},
        {"a chunk nobody asked for", chunk, "the peer sent a chunk that was not asked for"},
    };
    for (const Case& bad : cases) {
        HandDialedPeer peer;
        ASSERT_TRUE(peer.connection.has_value()) << bad.name;
        write_all(*peer.connection, bad.bytes);
        EXPECT_EQ(peer.down_reason(5.0), bad.reason) << bad.name;
    }
}

TEST(HostileDirectPeer, APeerThatFallsSilentIsNoticed) {
    HandDialedPeer peer;
    ASSERT_TRUE(peer.connection.has_value());
    const auto started = Clock::now();
    EXPECT_EQ(peer.down_reason(10.0), "no word from the peer for 1.5 s");
    EXPECT_LE(seconds_since(started), peer.timings.silence_timeout_seconds + 1.0);
}

TEST(HostileDirectPeer, TheHandshakeUsesAKeyExchangeBesideThePsk) {
    HandDialedPeer peer;
    ASSERT_TRUE(peer.connection.has_value());
    SSL* ssl = peer.connection->ssl.get();
    EXPECT_EQ(SSL_version(ssl), TLS1_3_VERSION);
    EXPECT_EQ(SSL_session_reused(ssl), 1);
    EXPECT_EQ(SSL_get_negotiated_group(ssl), NID_X25519);  // psk_dhe_ke: forward secrecy
    EXPECT_EQ(SSL_get0_peer_certificate(ssl), nullptr);
}

}  // namespace
}  // namespace velorin
