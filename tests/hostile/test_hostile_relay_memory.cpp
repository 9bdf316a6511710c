// SPDX-License-Identifier: Apache-2.0
// The velorin-relay program made to hold memory by clients that have not earned it: bodies that
// declare their length and trickle, message posts without access, idle TLS connections, floods
// of empty messages to new sessions, and loads that leave freed memory behind. Each runs beside
// a real pair, which must get its file through, and bounds the relay's peak memory (or, after a
// load, its resident memory a little later).

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/attacked_relay.hpp"
#include "support/live_pair.hpp"
#include "support/raw_http.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::AttackedRelay;
using testing::expect_memory_below;
using testing::LivePair;
using testing::RawConnection;
constexpr std::uint64_t MiB = testing::MiB_BYTES;
constexpr std::uint64_t KiB = 1024;

// The 10-character session ID of a number, in the base32 alphabet.
std::string session_id(std::uint64_t number) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string id(10, 'A');
    for (int i = 9; i >= 0 && number > 0; --i, number /= 32) {
        id[static_cast<std::size_t>(i)] = alphabet[number % 32];
    }
    return id;
}

std::string post_head(const std::string& path, std::uint64_t length,
                      const std::string& fields = "") {
    return "POST " + path +
           " HTTP/1.1\r\nHost: relay\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           fields + "\r\n";
}

std::string chunk_path(int index) {
    return "/v1/sessions/" + session_id(900'000 + static_cast<std::uint64_t>(index)) +
           "/files/TrickleTrickleTrickle_/chunks/0";
}

// The relay's resting size once it has served: a real pair moved a file through it (every I/O
// thread has its allocator arena by then) and what it freed has gone back. A small file leaves no
// kept chunk buffers behind.
std::uint64_t resting_memory(const AttackedRelay& relay, std::int64_t file_bytes = 3 * MiB) {
    {
        LivePair pair(relay.url(), file_bytes);
        EXPECT_EQ(pair.outcome(), "");
    }
    std::this_thread::sleep_for(6s);
    return relay.memory();
}

// Waits, up to `limit`, for the relay's resident memory to fall to `target`; gives what it was
// at the end.
std::uint64_t settled_memory(const AttackedRelay& relay, std::uint64_t target,
                             std::chrono::seconds limit) {
    if (!testing::MEMORY_IS_MEASURED) {
        return relay.memory();  // nothing to wait for: it is not checked
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint64_t now = relay.memory();
    while (now > target && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        now = relay.memory();
    }
    return now;
}

// Bodies of a declared length trickle in from many connections: each buffer grows with what
// arrived, and all of them together stay within --max-body-memory (the longest-reading ones
// are shed past it), where a buffer of the whole declared length used to be taken from the
// headers alone.
TEST(HostileRelayMemory, TricklingBodiesHoldWhatArrivedWithinTheBodyMemory) {
    testing::allow_many_descriptors();
    AttackedRelay relay({"--max-body-memory", std::to_string(24 * MiB)});
    LivePair pair(relay.url());
    std::vector<std::unique_ptr<RawConnection>> trickling;
    for (int i = 0; i < 400; ++i) {
        trickling.push_back(std::make_unique<RawConnection>(relay.port()));
        trickling.back()->send(post_head(chunk_path(i), 1'048'604) + std::string(16 * KiB, 'c'));
    }
    const std::string piece(2 * KiB, 't');
    std::size_t shed = 0;
    for (int round = 0; round < 40; ++round) {
        for (auto& connection : trickling) {
            if (connection && !connection->send(piece)) {
                connection.reset();
                ++shed;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(pair.outcome(), "");
    // 400 bodies of about 100 KiB each: past 24 MiB in all the oldest give way.
    EXPECT_GT(shed, 0u) << "no trickling body was shed";
    std::cout << "peak " << relay.peak_memory() / MiB << " MiB, " << shed << " bodies shed\n";
    expect_memory_below(relay.peak_memory(), 80 * MiB, "peak with 400 trickling 1 MiB bodies");
}

// A relay with a key refuses a post without it from the headers: no "100 Continue" invites the
// body, and nothing is held for it.
TEST(HostileRelayMemory, MessagePostsWithoutAccessGetNoContinueAndNoBuffer) {
    testing::allow_many_descriptors();
    AttackedRelay relay({"--relay-key", "the-key"});
    std::vector<std::unique_ptr<RawConnection>> posts;
    for (int i = 0; i < 1000; ++i) {
        posts.push_back(std::make_unique<RawConnection>(relay.port()));
        posts.back()->send(
            post_head("/v1/sessions/" + session_id(static_cast<std::uint64_t>(i)) + "/messages",
                      65'536, "Expect: 100-continue\r\n") +
            "{\"p\": \"");
    }
    int refused = 0;
    for (auto& post : posts) {
        const auto answer = post->read_answer(10s);
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->status, 100) << "the body was invited without access";
        refused += answer->status == 401 ? 1 : 0;
    }
    EXPECT_EQ(refused, 1000);
    expect_memory_below(relay.peak_memory(), 40 * MiB, "peak after 1000 refused 64 KiB posts");
}

// Once a flood of bodies has gone, the memory it took goes back to the system: the relay is
// within twice its resting size a few seconds later.
TEST(HostileRelayMemory, MemoryGoesBackAfterABodyFlood) {
    testing::allow_many_descriptors();
    AttackedRelay relay({"--max-body-memory", std::to_string(64 * MiB)});
    const std::uint64_t rest = resting_memory(relay);
    {
        std::vector<std::unique_ptr<RawConnection>> flood;
        for (int i = 0; i < 3000; ++i) {
            flood.push_back(std::make_unique<RawConnection>(relay.port()));
            flood.back()->send(
                post_head("/v1/sessions/" + session_id(static_cast<std::uint64_t>(i)) + "/messages",
                          65'536) +
                std::string(60 * KiB, ' '));
        }
        std::this_thread::sleep_for(1s);
        // 3000 bodies of 60 KiB would be 180 MiB; 64 MiB of them are held at most.
        std::cout << "rest " << rest / MiB << " MiB, peak " << relay.peak_memory() / MiB
                  << " MiB\n";
        expect_memory_below(relay.peak_memory(), rest + 100 * MiB, "peak during the flood");
    }
    const std::uint64_t after = settled_memory(relay, 2 * rest, 20s);
    std::cout << "after the flood " << after / MiB << " MiB\n";
    expect_memory_below(after, 2 * rest + 1, "resident memory after the flood left");
}

// What stored messages held is given back once they expired, load after load, instead of
// staying with the allocator.
TEST(HostileRelayMemory, ExpiredMessagesGiveTheirMemoryBack) {
    AttackedRelay relay({"--expiry-seconds", "6"});
    const std::uint64_t rest = resting_memory(relay);
    const std::string body =
        nlohmann::json({{"sender", "SOAKSOAK"}, {"p", std::string(4 * KiB, 's')}}).dump();
    for (int round = 0; round < 2; ++round) {
        std::vector<std::thread> posters;
        for (int t = 0; t < 8; ++t) {
            posters.emplace_back([&, t] {
                httplib::Client client(relay.url());
                client.set_keep_alive(true);
                client.set_tcp_nodelay(true);
                for (int i = 0; i < 2500; ++i) {
                    const auto path = "/v1/sessions/" +
                                      session_id(static_cast<std::uint64_t>(t * 100 + i % 100)) +
                                      "/messages";
                    client.Post(path, body, "application/json");
                }
            });
        }
        for (auto& poster : posters) {
            poster.join();
        }
        // 80 MiB of messages, kept until they expire.
        EXPECT_GT(relay.memory(), rest + 60 * MiB) << "round " << round;
        const std::uint64_t after = settled_memory(relay, 2 * rest, 20s);
        std::cout << "round " << round << ": rest " << rest / MiB << " MiB, once expired "
                  << after / MiB << " MiB\n";
        expect_memory_below(after, 2 * rest + 1, "resident memory once the messages expired");
    }
}

// A TLS connection that has done its handshake and waits: the library's buffers are freed and
// the relay's own exist only while bytes are under way.
class IdleTlsClient {
  public:
    IdleTlsClient(SSL_CTX* context, int port) : ssl_(SSL_new(context)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) {
            throw std::runtime_error("no TLS connection");
        }
    }
    ~IdleTlsClient() {
        SSL_free(ssl_);
        ::close(fd_);
    }
    IdleTlsClient(const IdleTlsClient&) = delete;
    IdleTlsClient& operator=(const IdleTlsClient&) = delete;

  private:
    SSL* ssl_;
    int fd_ = -1;
};

TEST(HostileRelayMemory, IdleTlsConnectionsHoldLittleAndGiveItBack) {
    testing::allow_many_descriptors();
    testing::TempDir folder;
    const auto certs = testing::make_test_certs(folder.path());
    AttackedRelay relay(
        {"--tls-cert", certs.cert_file.string(), "--tls-key", certs.key_file.string()});
    std::this_thread::sleep_for(500ms);
    const std::uint64_t rest = relay.memory();
    // Where memory is not measured, a few show that the relay still serves.
    constexpr int COUNT = testing::MEMORY_IS_MEASURED ? 2000 : 200;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
    {
        std::vector<std::unique_ptr<IdleTlsClient>> idle;
        for (int i = 0; i < COUNT; ++i) {
            idle.push_back(std::make_unique<IdleTlsClient>(context.get(), relay.port()));
        }
        std::this_thread::sleep_for(1s);
        const std::uint64_t each = (relay.memory() - rest) / COUNT;
        std::cout << "idle TLS connection: " << each / 1024.0 << " KiB each\n";
        expect_memory_below(each, 24 * KiB + 1, "memory of one idle TLS connection");
    }
    const std::uint64_t after = settled_memory(relay, 2 * rest, 20s);
    expect_memory_below(after, 2 * rest + 1, "resident memory after the TLS connections left");
    const testing::ScopedEnv trust("VELORIN_CA_FILE", certs.ca_file.string());
    LivePair pair(relay.url());
    EXPECT_EQ(pair.outcome(), "");
}

// Empty messages, each to a new session: the quota counts what a message and a mailbox really
// cost, so the store fills the message quota before the relay holds more than that.
TEST(HostileRelayMemory, EmptyMessagesToNewSessionsCostNoMoreThanTheQuotaCounts) {
    constexpr std::uint64_t QUOTA = 8 * MiB;
    AttackedRelay relay({"--max-total-message-bytes", std::to_string(QUOTA)});
    // The pair comes first: once the quota is full, new messages get 507 as they must.
    const std::uint64_t rest = resting_memory(relay, 100 * KiB);
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> full{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < 8; ++t) {
        posters.emplace_back([&] {
            httplib::Client client(relay.url());
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            while (!full) {
                const std::uint64_t n = next++;
                const auto result = client.Post("/v1/sessions/" + session_id(n) + "/messages", "{}",
                                                "application/json");
                if (!result || result->status == 507 || n > 400'000) {
                    full = true;
                }
            }
        });
    }
    for (auto& poster : posters) {
        poster.join();
    }
    const std::uint64_t held = relay.memory() - rest;
    std::cout << next.load() << " messages to new sessions filled the quota, holding "
              << held / next.load() << " bytes each\n";
    expect_memory_below(held, QUOTA + QUOTA / 4, "memory the stored messages hold");
    EXPECT_EQ(httplib::Client(relay.url()).Get("/health")->status, 200);
}

}  // namespace
}  // namespace velorin
