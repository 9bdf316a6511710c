// SPDX-License-Identifier: Apache-2.0
// The relay's HTTP front under requests no honest client sends: every size and deadline is
// enforced while a request is read, before any access check, and the connection cap sheds idle
// connections before it turns anyone away. Spoken to over raw sockets.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.hpp"
#include "support/relay_fixture.hpp"
#include "support/test_stores.hpp"

namespace velorin::relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velorin::testing::RawConnection;
using velorin::testing::RelayTransport;
using velorin::testing::test_relay_options;
using velorin::testing::TestRelay;

const std::string SESSION = "ABCDEFGHIJ";
const std::string OTHER_SESSION = "KLMNOPQR27";
const std::string MESSAGES = "/v1/sessions/" + SESSION + "/messages";

std::string chunk_path(int index, const std::string& session = SESSION) {
    return "/v1/sessions/" + session + "/files/AbCdEfGhIjKlMnOpQrSt-_/chunks/" +
           std::to_string(index);
}

std::string head(const std::string& request_line, const std::string& fields = "") {
    return request_line + "\r\nHost: relay\r\n" + fields + "\r\n";
}

void expect_json_refusal(const testing::RawAnswer& answer, int status, const std::string& what) {
    EXPECT_EQ(answer.status, status) << what << "\n" << answer.head;
    const json body = json::parse(answer.body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.value("ok", true) == false) << what << ": " << answer.body;
}

TEST(RelayBounds, RequestsOverAHeaderOrFramingBoundAreAnsweredFromTheHeadersAlone) {
    ServerOptions options = test_relay_options();
    options.relay_key = "the-key";
    TestRelay relay(RelayTransport::http, options);
    std::string many_fields;
    for (int i = 0; i < 150; ++i) {
        many_fields += "X-F" + std::to_string(i) + ": v\r\n";
    }
    const std::string key = "X-Velorin-Relay-Key: the-key\r\n";
    struct Case {
        std::string what;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"long request line", head("GET /health?" + std::string(9000, 'a') + " HTTP/1.1"), 414},
        {"line without end", "GET /" + std::string(40 * 1024, 'a'), 414},
        {"too many fields", head("GET /health HTTP/1.1", many_fields), 431},
        {"too many header bytes",
         head("GET /health HTTP/1.1", "X-Big: " + std::string(40 * 1024, 'b') + "\r\n"), 431},
        {"repeated Content-Length",
         head("POST " + MESSAGES + " HTTP/1.1", key + "Content-Length: 2\r\nContent-Length: 2\r\n"),
         400},
        {"listed Content-Length",
         head("POST " + MESSAGES + " HTTP/1.1", key + "Content-Length: 2, 2\r\n"), 400},
        {"conflicting Content-Length",
         head("POST " + MESSAGES + " HTTP/1.1", key + "Content-Length: 2\r\nContent-Length: 3\r\n"),
         400},
        {"length beside chunked",
         head("POST " + MESSAGES + " HTTP/1.1",
              key + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n"),
         400},
        {"unknown transfer coding",
         head("POST " + MESSAGES + " HTTP/1.1", key + "Transfer-Encoding: gzip\r\n"), 501},
        {"message over its cap",
         head("POST " + MESSAGES + " HTTP/1.1", key + "Content-Length: 65537\r\n"), 413},
        {"chunk of a terabyte",
         head("POST " + chunk_path(0) + " HTTP/1.1", key + "Content-Length: 1000000000000\r\n"),
         413},
        // No key: refused before one byte of the body is read.
        {"upload without access",
         head("POST " + chunk_path(0) + " HTTP/1.1", "Content-Length: 1048604\r\n"), 401},
        {"unknown path with a body", head("POST /nowhere HTTP/1.1", "Content-Length: 100000\r\n"),
         404},
    };
    for (const auto& [what, request, status] : cases) {
        RawConnection connection(relay->port());
        ASSERT_TRUE(connection.send(request)) << what;
        const auto answer = connection.read_answer(5s);
        ASSERT_TRUE(answer) << what << ": no answer";
        expect_json_refusal(*answer, status, what);
        // The body (if any) is never waited for: the relay hangs up.
        EXPECT_TRUE(connection.closed_within(5s)) << what;
    }
    EXPECT_EQ(relay->stored_chunk_count(), 0u);
}

TEST(RelayBounds, ChunkedBodiesAreBoundedByTheirRoute) {
    TestRelay relay;
    RawConnection connection(relay->port());
    ASSERT_TRUE(
        connection.send(head("POST " + MESSAGES + " HTTP/1.1", "Transfer-Encoding: chunked\r\n")));
    const std::string piece = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
    for (int i = 0; i < 5 && connection.send(piece); ++i) {
    }
    const auto answer = connection.read_answer(5s);
    ASSERT_TRUE(answer);
    expect_json_refusal(*answer, 413, "chunked message over 64 KiB");
    EXPECT_TRUE(connection.closed_within(5s));
}

ServerOptions short_deadlines() {
    ServerOptions options = test_relay_options();
    options.header_timeout = 300ms;
    options.idle_timeout = 400ms;
    options.tls_handshake_timeout = 300ms;
    options.min_transfer_rate = 1000;
    return options;
}

TEST(RelayBounds, SlowHeadersSlowBodiesAndIdleConnectionsAreCut) {
    TestRelay relay(RelayTransport::http, short_deadlines());
    RawConnection idle(relay->port());
    RawConnection slow_headers(relay->port());
    ASSERT_TRUE(slow_headers.send("GET /health HTTP/1.1\r\nHost: relay\r\n"));
    RawConnection slow_body(relay->port());
    // 1000 bytes at 1000 B/s are due within 0.3 + 1 s; ten of them never finish.
    ASSERT_TRUE(slow_body.send(head("POST " + MESSAGES + " HTTP/1.1", "Content-Length: 1000\r\n") +
                               std::string(10, '{')));
    RawConnection kept(relay->port());
    ASSERT_TRUE(kept.send(head("GET /health HTTP/1.1")));
    ASSERT_TRUE(kept.read_answer());

    for (auto* connection : {&idle, &slow_headers, &slow_body, &kept}) {
        EXPECT_TRUE(connection->closed_within(5s));
    }
}

TEST(RelayBounds, ABodyAboveTheMinimumRateMayTakeLongerThanTheHeaderTimeout) {
    TestRelay relay(RelayTransport::http, short_deadlines());
    const std::string body = json{{"sender", "AAAAAAAA"}, {"p", std::string(4000, 'x')}}.dump();
    RawConnection steady(relay->port());
    ASSERT_TRUE(steady.send(head("POST " + MESSAGES + " HTTP/1.1",
                                 "Content-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n")));
    // 4000 B/s for over a second: each piece moves the deadline further ahead than the pause.
    for (std::size_t at = 0; at < body.size(); at += 400) {
        ASSERT_TRUE(steady.send(body.substr(at, 400)));
        std::this_thread::sleep_for(100ms);
    }
    const auto answer = steady.read_answer(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
}

TEST(RelayBounds, TlsHandshakesHaveADeadline) {
    TestRelay relay(RelayTransport::tls, short_deadlines());
    RawConnection silent(relay->port());
    EXPECT_TRUE(silent.closed_within(5s));
}

ServerOptions few_connections() {
    ServerOptions options = test_relay_options();
    options.max_connections = 4;
    return options;
}

TEST(RelayBounds, AFullRelayShedsTheLongestIdleConnectionAndRefusesOnlyWhenNoneIsIdle) {
    TestRelay relay(RelayTransport::http, few_connections());
    std::vector<RawConnection> idle;
    for (int i = 0; i < 4; ++i) {
        idle.emplace_back(relay->port());
        // Answered once, so each is known to be open before the next.
        ASSERT_TRUE(idle.back().send(head("GET /health HTTP/1.1")));
        ASSERT_TRUE(idle.back().read_answer());
    }
    // A connection counts as idle again only once the relay is past writing its answer, which
    // the client cannot see; on a loaded machine that can come after the next connection.
    const auto let_the_relay_catch_up = [] { std::this_thread::sleep_for(200ms); };
    let_the_relay_catch_up();
    RawConnection newcomer(relay->port());
    ASSERT_TRUE(newcomer.send(head("GET /health HTTP/1.1")));
    const auto served = newcomer.read_answer();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_TRUE(idle.front().closed_within(5s)) << "the longest idle is shed";
    let_the_relay_catch_up();

    // Connections in the middle of their headers are not idle: nothing is left to shed. Until
    // its first bytes are read a new connection is idle, so each is given time for that.
    std::vector<RawConnection> busy;
    for (int i = 0; i < 4; ++i) {
        busy.emplace_back(relay->port());
        ASSERT_TRUE(busy.back().send("GET /health HTTP/1.1\r\n"));
        let_the_relay_catch_up();
    }
    // Each of them took the place of an idle one ...
    for (std::size_t i = 1; i < idle.size(); ++i) {
        EXPECT_TRUE(idle[i].closed_within(5s));
    }
    EXPECT_TRUE(newcomer.closed_within(5s));
    // ... and their first bytes reach the relay soon after (no answer tells when).
    std::this_thread::sleep_for(500ms);
    RawConnection refused(relay->port());
    ASSERT_TRUE(refused.send(head("GET /health HTTP/1.1")));
    const auto busy_answer = refused.read_answer();
    ASSERT_TRUE(busy_answer);
    expect_json_refusal(*busy_answer, 503, "no room");
    // The busy ones finish normally.
    ASSERT_TRUE(busy.back().send("Host: relay\r\n\r\n"));
    const auto finished = busy.back().read_answer();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, 200);
}

// One address at its own cap: its idle connection makes room for its newcomer, and when all of
// its connections are busy the newcomer gets 429, while another address is served.
TEST(RelayBounds, AnAddressAtItsConnectionCapIsTurnedAwayAlone) {
    ServerOptions options = test_relay_options();
    options.max_connections_per_address = 2;
    TestRelay relay(RelayTransport::http, options);
    const auto let_the_relay_catch_up = [] { std::this_thread::sleep_for(200ms); };
    RawConnection idle(relay->port(), "127.0.0.2");
    RawConnection busy(relay->port(), "127.0.0.2");
    ASSERT_TRUE(busy.send("GET /health HTTP/1.1\r\n"));
    let_the_relay_catch_up();
    RawConnection newcomer(relay->port(), "127.0.0.2");
    ASSERT_TRUE(newcomer.send("GET /health HTTP/1.1\r\n"));
    EXPECT_TRUE(idle.closed_within(5s)) << "its idle one is shed";
    let_the_relay_catch_up();

    RawConnection crowded(relay->port(), "127.0.0.2");
    ASSERT_TRUE(crowded.send(head("GET /health HTTP/1.1")));
    const auto refused = crowded.read_answer();
    ASSERT_TRUE(refused);
    expect_json_refusal(*refused, 429, "at its cap");
    EXPECT_NE(refused->body.find("too many connections from this address"), std::string::npos);
    EXPECT_NE(refused->head.find("Retry-After: 1"), std::string::npos) << refused->head;

    RawConnection other(relay->port(), "127.0.0.3");
    ASSERT_TRUE(other.send(head("GET /health HTTP/1.1")));
    const auto served = other.read_answer();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    ASSERT_TRUE(newcomer.send("Host: relay\r\n\r\n"));
    const auto finished = newcomer.read_answer();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, 200);
}

// A TLS connection that sends the start of a request and then nothing: busy, never idle.
class StalledTlsRequest {
  public:
    StalledTlsRequest(int port, const std::string& start)
        : context_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free),
          bio_(BIO_new_ssl_connect(context_.get()), BIO_free_all) {
        const std::string address = "127.0.0.1:" + std::to_string(port);
        BIO_set_conn_hostname(bio_.get(), address.c_str());
        if (BIO_do_connect(bio_.get()) != 1 ||
            BIO_write(bio_.get(), start.data(), static_cast<int>(start.size())) !=
                static_cast<int>(start.size())) {
            throw std::runtime_error("no TLS connection to " + address);
        }
    }

  private:
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio_;
};

TEST(RelayBounds, AFullTlsRelayAnswers503WithinABoundOnHandshakes) {
    ServerOptions options = few_connections();
    options.tls_handshake_timeout = 10s;
    TestRelay relay(RelayTransport::tls, options);
    std::vector<StalledTlsRequest> busy;
    for (int i = 0; i < 4; ++i) {
        busy.emplace_back(relay->port(), "GET /health HTTP/1.1\r\n");
    }
    // Their first bytes reach the relay soon after (no answer tells when).
    std::this_thread::sleep_for(500ms);
    // Were the newcomer closed unanswered, the TLS client's next write would end this process.
    std::signal(SIGPIPE, SIG_IGN);
    httplib::SSLClient newcomer("127.0.0.1", relay->port());
    newcomer.set_ca_cert_path(relay.ca_file().string());
    const auto refused = newcomer.Get("/health");
    ASSERT_TRUE(refused) << "no answer over TLS: " << httplib::to_string(refused.error());
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
    const json body = json::parse(refused->body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.value("ok", true) == false) << refused->body;

    // Newcomers that never start their handshake: a few are waited for, the rest closed at once.
    std::vector<RawConnection> silent;
    for (int i = 0; i < 40; ++i) {
        silent.emplace_back(relay->port());
    }
    const auto closed = [&silent] {
        int count = 0;
        for (auto& connection : silent) {
            count += connection.closed_within(0ms) ? 1 : 0;
        }
        return count;
    };
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (closed() == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(50ms);
    }
    const int closed_at_once = closed();
    EXPECT_GT(closed_at_once, 0) << "every turned-away newcomer holds a handshake";
    EXPECT_LT(closed_at_once, 40) << "no newcomer was given its handshake";
}

// Paging and quotas are the store's work: each store in turn.
class RelayQuotaTest : public ::testing::TestWithParam<testing::StoreKind> {
  protected:
    static ServerOptions options() {
        ServerOptions options = test_relay_options();
        options.max_answer_bytes = 1000;
        options.max_session_message_bytes = 8000;
        options.max_total_message_bytes = 14'000;
        options.max_session_chunk_bytes = 2000;
        options.max_total_chunk_bytes = 3000;
        return options;
    }

    int post(const std::string& session, std::size_t payload) {
        const json message = {{"sender", "AAAAAAAA"}, {"p", std::string(payload, 'x')}};
        const auto result = client_.Post(("/v1/sessions/" + session + "/messages").c_str(),
                                         message.dump(), "application/json");
        return result ? result->status : -1;
    }
    int upload(const std::string& session, int index, std::size_t size) {
        const auto result = client_.Post(chunk_path(index, session).c_str(), std::string(size, 'c'),
                                         "application/octet-stream");
        return result ? result->status : -1;
    }

    testing::TestStore store_{GetParam()};
    TestRelay relay_{RelayTransport::http, store_.with(options())};
    httplib::Client client_{relay_.url()};
};
INSTANTIATE_TEST_SUITE_P(Stores, RelayQuotaTest, ::testing::ValuesIn(testing::ALL_STORES),
                         testing::StoreName());

TEST_P(RelayQuotaTest, MailboxAnswersCarryTheLowestMessagesWithinTheirBudget) {
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(post(SESSION, 300), 200);
    }
    ASSERT_EQ(post(OTHER_SESSION, 2000), 200);  // alone over the budget

    std::vector<int> seen;
    std::uint64_t after = 0;
    for (int page = 0; page < 10; ++page) {
        const auto result = client_.Get((MESSAGES + "?after=" + std::to_string(after)).c_str());
        ASSERT_TRUE(result && result->status == 200);
        const json messages = json::parse(result->body)["messages"];
        if (messages.empty()) {
            break;
        }
        EXPECT_LE(messages.size(), 3u) << "page " << page;
        for (const auto& message : messages) {
            seen.push_back(message["seq"].get<int>());
        }
        after = messages.back()["seq"].get<std::uint64_t>();
    }
    EXPECT_EQ(seen, std::vector<int>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    const auto large = client_.Get(("/v1/sessions/" + OTHER_SESSION + "/messages?after=0").c_str());
    ASSERT_TRUE(large);
    EXPECT_EQ(json::parse(large->body)["messages"].size(), 1u);
}

TEST_P(RelayQuotaTest, OneSessionCannotFillTheStoreForEveryone) {
    // Messages: each ~2.3 KB counted (its bytes and 256 of bookkeeping), a mailbox 1 KiB of its
    // own; the session's 8000 fill after three.
    int stored = 0;
    while (post(SESSION, 2000) == 200) {
        ++stored;
    }
    EXPECT_EQ(stored, 3);
    EXPECT_EQ(post(SESSION, 2000), 429);
    EXPECT_EQ(post(OTHER_SESSION, 2000), 200);
    // ... and the relay's 14000 in all: 507 once the other session hits it.
    EXPECT_EQ(post(OTHER_SESSION, 2000), 200);
    EXPECT_EQ(post(OTHER_SESSION, 2000), 507);

    // Chunks: 2000 per session, 3000 in all; an empty chunk counts its bookkeeping.
    EXPECT_EQ(upload(SESSION, 0, 1500), 200);
    EXPECT_EQ(upload(SESSION, 1, 0), 507);     // 1500 + 512 > 2000
    EXPECT_EQ(upload(SESSION, 0, 1400), 200);  // a replaced chunk counts only once
    EXPECT_EQ(upload(SESSION, 1, 0), 200);
    EXPECT_EQ(upload(OTHER_SESSION, 0, 0), 200);
    EXPECT_EQ(upload(OTHER_SESSION, 1, 0), 200);
    EXPECT_EQ(upload(OTHER_SESSION, 2, 0), 507);  // 1912 + 3 * 512 > 3000
    EXPECT_EQ(relay_->stored_chunk_bytes(), 2936u);
}

class RelayHead : public ::testing::TestWithParam<testing::StoreKind> {};
INSTANTIATE_TEST_SUITE_P(Stores, RelayHead, ::testing::ValuesIn(testing::ALL_STORES),
                         testing::StoreName());

TEST_P(RelayHead, HeadOnAChunkAnswersItsSizeAndKeepsIt) {
    const testing::TestStore store(GetParam());
    TestRelay relay(RelayTransport::http, store.with(test_relay_options()));
    httplib::Client client(relay.url());
    ASSERT_EQ(client.Post(chunk_path(0).c_str(), std::string(700, 'h'), "application/octet-stream")
                  ->status,
              200);
    const auto asked = client.Head(chunk_path(0).c_str());
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->status, 200);
    EXPECT_EQ(asked->get_header_value("Content-Length"), "700");
    EXPECT_TRUE(asked->body.empty());
    const auto taken = client.Get(chunk_path(0).c_str());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->body, std::string(700, 'h'));
}

}  // namespace
}  // namespace velorin::relay
