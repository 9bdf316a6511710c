// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/error_text.hpp"
#include "support/recording_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"
#include "support/transfer_pair.hpp"
#include "velorin/net/http.hpp"

namespace velorin {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::RecordingHttpServer;

// A test CA that the process trusts: the HTTP client reads VELORIN_CA_FILE once, so it is named
// before any test sends a request.
class TrustedTestCa : public ::testing::Environment {
  public:
    // The paths are empty until SetUp has run, so read them inside a test body and not while
    // static objects are being initialised.
    static const testing::TestCerts& certs() { return certs_; }
    void SetUp() override {
        // The certificate files live in `folder_`, a member, so that they exist for as long as
        // this environment does.
        certs_ = testing::make_test_certs(folder_.path());
        ::setenv("VELORIN_CA_FILE", certs_.ca_file.c_str(), 1);
    }

  private:
    testing::TempDir folder_;
    static inline testing::TestCerts certs_;
};
// Registered during static initialisation, so GoogleTest runs SetUp before the first test.
// GoogleTest owns the object and deletes it; nothing here may do so.
const auto* const TRUSTED_TEST_CA = ::testing::AddGlobalTestEnvironment(new TrustedTestCa);

const auto failure_of = testing::error_text_of<HttpError>;

// Sends one request with a five-second timeout and every other setting at its default, so tests
// that need a redirect limit or a size cap build their own HttpRequest. `body` is a view: the
// caller's bytes must stay alive until this returns.
HttpResponse send(const std::string& method, const std::string& url, HttpHeaders headers = {},
                  ByteView body = {}) {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = std::move(headers);
    request.body = body;
    request.timeout_seconds = 5.0;
    return http_request(request);
}

std::string text_of(const Bytes& bytes) {
    return std::string(as_text(bytes));
}

// Owns the server; closes the kept connections first, so the server stops at once.
class HttpClient : public ::testing::Test {
  protected:
    ~HttpClient() override { http_close_idle_connections(); }
    RecordingHttpServer server_;
};

TEST_F(HttpClient, SendsMethodBodyAndOnlyTheCallersHeaders) {
    const std::string payload = "{\"a\": 1}";
    struct Case {
        std::string method;
        HttpHeaders headers;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"GET", {{"User-Agent", "probe/1"}}, ""},
        {"POST", {{"Content-Type", "application/json"}, {"Accept", "application/json"}}, payload},
        {"POST", {}, ""},
        {"DELETE", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.body);
        send(c.method, server_.url() + "/p?q=1", c.headers, as_bytes(c.body));
        const RecordedRequest got = server_.last_request();
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.target, "/p?q=1");
        EXPECT_EQ(got.body, c.body);
        for (const auto& [name, value] : c.headers) {
            EXPECT_TRUE(got.has_header(name)) << name;
            EXPECT_EQ(got.header(name), value) << name;
        }
        // libcurl's own defaults must not leak in.
        EXPECT_EQ(got.has_header("Accept"), c.method == "POST" && !c.body.empty());
        EXPECT_EQ(got.has_header("Content-Type"), c.method == "POST" && !c.body.empty());
        EXPECT_EQ(got.has_header("User-Agent"), c.method == "GET");
        EXPECT_FALSE(got.has_header("Expect"));
        if (c.method == "POST") {
            EXPECT_EQ(got.header("Content-Length"), std::to_string(c.body.size()));
        }
    }
}

TEST_F(HttpClient, LargeBodyGoesWithoutExpectContinue) {
    Bytes chunk(1'048'604);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    const HttpResponse response = send("POST", server_.url() + "/chunk",
                                       {{"Content-Type", "application/octet-stream"}}, chunk);
    EXPECT_EQ(response.status, 200);
    const RecordedRequest got = server_.last_request();
    EXPECT_FALSE(got.has_header("Expect"));
    ASSERT_EQ(got.body.size(), chunk.size());
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(),
                           reinterpret_cast<const std::uint8_t*>(got.body.data())));
}

TEST_F(HttpClient, ErrorStatusesAndRedirectsAreAnswersNotFailures) {
    server_.respond_with([](const RecordedRequest& request) {
        if (request.target == "/missing") {
            return CannedReply{404, "no such chunk", "text/plain"};
        }
        if (request.target == "/moved") {
            return CannedReply{302, "", "text/plain"};
        }
        return CannedReply{500, "", "text/plain"};
    });
    const struct {
        std::string path;
        long status;
        std::string body;
    } cases[] = {{"/missing", 404, "no such chunk"}, {"/moved", 302, ""}, {"/broken", 500, ""}};
    for (const auto& c : cases) {
        const HttpResponse response = send("GET", server_.url() + c.path);
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(text_of(response.body), c.body) << c.path;
    }
    EXPECT_EQ(server_.requests().size(), 3u);  // the redirect was not followed
}

// "/hop/N" moves to "/hop/N-1" with `status` until "/hop/0", which answers with the method and
// body it was sent.
CannedReply hop_reply(const RecordedRequest& request, int status) {
    // Takes the number after the last slash, so "/hop/5" gives 5. A target that does not end in a
    // number makes std::stoi throw.
    const int left = std::stoi(request.target.substr(request.target.rfind('/') + 1));
    if (left == 0) {
        return {200, request.method + " " + request.body, "text/plain"};
    }
    // The empty fourth value is the reply's delay, left at none so that the headers can follow it.
    // "/hop/5" is sent on to "/hop/4".
    return {
        status, "moving on", "text/plain", {}, {{"Location", "/hop/" + std::to_string(left - 1)}}};
}

TEST_F(HttpClient, FollowsRedirectsOnlyWhenAskedAndUpToTheLimit) {
    const struct {
        int status;
        int hops;
        int max_redirects;
        std::string method;
        std::string answer;  // empty: the request fails
    } cases[] = {
        {302, 1, 0, "GET", ""},  // not asked: the redirect itself is the answer
        {302, 5, 5, "GET", "GET "},
        {301, 6, 5, "GET", ""},
        {301, 1, 5, "POST", "GET "},
        {302, 1, 5, "POST", "GET "},
        {303, 1, 5, "POST", "GET "},
        {307, 2, 5, "POST", "POST sealed"},
        {308, 1, 5, "POST", "POST sealed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " x" + std::to_string(c.hops) + " " + c.method);
        server_.respond_with([status = c.status](const RecordedRequest& request) {
            return hop_reply(request, status);
        });
        HttpRequest request;
        request.method = c.method;
        request.url = server_.url() + "/hop/" + std::to_string(c.hops);
        const std::string body = c.method == "POST" ? "sealed" : "";
        request.body = as_bytes(body);
        request.timeout_seconds = 5.0;
        request.max_redirects = c.max_redirects;
        if (c.max_redirects == 0) {
            EXPECT_EQ(http_request(request).status, c.status);
        } else if (c.answer.empty()) {
            EXPECT_EQ(failure_of([&] { http_request(request); }), "more than 5 redirects");
        } else {
            const HttpResponse response = http_request(request);
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(text_of(response.body), c.answer);
        }
    }
}

TEST_F(HttpClient, TheSizeCapAppliesToTheFinalAnswerOnly) {
    server_.respond_with([](const RecordedRequest& request) {
        if (request.target == "/moved") {
            return CannedReply{
                302, std::string(5000, 'r'), "text/plain", {}, {{"Location", "/file"}}};
        }
        return CannedReply{200, std::string(1000, 'f'), "application/octet-stream"};
    });
    HttpRequest request;
    request.url = server_.url() + "/moved";
    request.max_redirects = 5;
    request.max_response_bytes = 1000;
    EXPECT_EQ(text_of(http_request(request).body), std::string(1000, 'f'));
    request.max_response_bytes = 999;
    EXPECT_THROW(http_request(request), HttpResponseTooLarge);
}

// Redirects lead only to http and https addresses, and never from https back to http.
TEST_F(HttpClient, RedirectsNeverLeaveHttpsForAnotherScheme) {
    const testing::TestCerts& certs = TrustedTestCa::certs();
    RecordingHttpServer plain([](const RecordedRequest&) {
        return CannedReply{200, "plain answer", "text/plain"};
    });
    RecordingHttpServer secure(
        certs.cert_file.string(), certs.key_file.string(), [&](const RecordedRequest& request) {
            if (request.target == "/down") {
                return CannedReply{302, "", "text/plain", {}, {{"Location", plain.url() + "/x"}}};
            }
            return CannedReply{200, "secure answer", "text/plain"};
        });
    server_.respond_with([&](const RecordedRequest& request) {
        const std::string to = request.target.substr(1);
        const std::string location = to == "up"        ? secure.url() + "/final"
                                     : to == "up-down" ? secure.url() + "/down"
                                     : to == "ftp"     ? std::string("ftp://127.0.0.1/x")
                                                       : std::string("file:///etc/passwd");
        return CannedReply{301, "", "text/plain", {}, {{"Location", location}}};
    });
    const struct {
        std::string url;
        std::string answer_or_failure;
        bool fails;
    } cases[] = {
        {secure.url() + "/down", "refused a redirect to an address that is not https", true},
        {server_.url() + "/up-down", "refused a redirect from https to http", true},
        {server_.url() + "/ftp", "refused a redirect to an address that is not http or https",
         true},
        {server_.url() + "/file", "refused a redirect to an address that is not http or https",
         true},
        {server_.url() + "/up", "secure answer", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        HttpRequest request;
        request.url = c.url;
        request.timeout_seconds = 5.0;
        request.max_redirects = 5;
        if (c.fails) {
            EXPECT_EQ(failure_of([&] { http_request(request); }), c.answer_or_failure);
        } else {
            EXPECT_EQ(text_of(http_request(request).body), c.answer_or_failure);
        }
    }
    EXPECT_TRUE(plain.requests().empty());
    http_close_idle_connections();
}

TEST_F(HttpClient, ResponseSizeCapIsEnforced) {
    server_.always({200, std::string(1000, 'x'), "application/octet-stream"});
    HttpRequest request;
    request.url = server_.url() + "/big";
    request.max_response_bytes = 1000;
    EXPECT_EQ(http_request(request).body.size(), 1000u);
    request.max_response_bytes = 999;
    EXPECT_THROW(http_request(request), HttpResponseTooLarge);
}

TEST_F(HttpClient, NetworkFailuresThrowWithTheReason) {
    std::string closed_url;
    {
        // A port that was just in use and now has no listener.
        RecordingHttpServer gone;
        closed_url = gone.url();
    }
    try {
        send("GET", closed_url + "/health");
        FAIL() << "expected HttpError";
    } catch (const HttpError& error) {
        EXPECT_NE(std::string(error.what()).find("onnect"), std::string::npos) << error.what();
    }
    EXPECT_THROW(send("GET", "ftp://127.0.0.1/x"), HttpError);
    EXPECT_THROW(send("GET", server_.url() + "/", {{"X-Bad", "a\r\nX-Injected: 1"}}), HttpError);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClient, TimeOutBoundsEachWaitNotTheRequest) {
    server_.always({200, "{}", "application/json", std::chrono::milliseconds(2500)});
    HttpRequest request;
    request.url = server_.url() + "/slow";
    request.timeout_seconds = 1.0;
    EXPECT_THROW(http_request(request), HttpError);
    request.timeout_seconds = 4.0;
    EXPECT_EQ(http_request(request).status, 200);
}

TEST_F(HttpClient, ReusesTheConnectionBetweenRequests) {
    const Bytes chunk(1 << 20, 0x5a);
    for (int i = 0; i < 5; ++i) {
        const HttpResponse response = send("POST", server_.url() + "/chunk", {}, chunk);
        EXPECT_EQ(response.new_connections, i == 0 ? 1 : 0) << i;
    }
    EXPECT_EQ(server_.connection_count(), 1u);
}

// The pool of kept connections that all threads share, over plain HTTP and TLS. Unless a test
// says otherwise the server keeps an idle connection for a minute, so that only the client
// decides which connections are used again.
enum class Transport { plain, tls };
void PrintTo(Transport transport, std::ostream* out) {
    *out << (transport == Transport::plain ? "plain" : "tls");
}

std::unique_ptr<RecordingHttpServer> make_server(Transport transport,
                                                 RecordingHttpServer::Responder responder,
                                                 int keep_alive_seconds = 60) {
    if (transport == Transport::plain) {
        return std::make_unique<RecordingHttpServer>(std::move(responder), keep_alive_seconds);
    }
    const testing::TestCerts& certs = TrustedTestCa::certs();
    return std::make_unique<RecordingHttpServer>(certs.cert_file.string(), certs.key_file.string(),
                                                 std::move(responder), keep_alive_seconds);
}

CannedReply echo(const RecordedRequest& request) {
    return {200, request.body, "text/plain"};
}

class HttpPool : public ::testing::TestWithParam<Transport> {
  protected:
    // Closes the kept connections before the server stops, which would wait for them.
    ~HttpPool() override { http_close_idle_connections(); }
    std::unique_ptr<RecordingHttpServer> server_ = make_server(GetParam(), echo);
};

TEST_P(HttpPool, ThreadsThatComeOneAfterAnotherShareOneConnection) {
    std::vector<long> opened;
    for (int t = 0; t < 20; ++t) {
        std::thread([&] {
            opened.push_back(send("GET", server_->url() + "/health").new_connections);
        }).join();
    }
    ASSERT_EQ(opened.size(), 20u);
    for (std::size_t i = 0; i < opened.size(); ++i) {
        EXPECT_EQ(opened[i], i == 0 ? 1 : 0) << i;
    }
    EXPECT_EQ(server_->connection_count(), 1u);
}

// A request that finds an idle connection never opens one, and no more than the pool's size are
// ever open for requests under way: however many threads there are, the connections stay at the
// most requests under way at once, up to the pool's size, and a new wave of threads takes over
// those of the last.
TEST_P(HttpPool, ManyThreadsAtOnceOpenNoMoreConnectionsThanRunAtOnceUpToThePoolsSize) {
    for (const std::size_t threads : {std::size_t{4}, 2 * HTTP_CONNECTIONS_PER_SERVER}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        server_ = make_server(GetParam(), echo);
        const auto wave = [&](int requests) {
            std::atomic<int> mismatches{0};
            std::vector<std::thread> running;
            for (std::size_t t = 0; t < threads; ++t) {
                running.emplace_back([&, t] {
                    for (int i = 0; i < requests; ++i) {
                        const std::string body = "thread " + std::to_string(t) + " request " +
                                                 std::to_string(i) + std::string(t * 1000, '.');
                        try {
                            const HttpResponse response =
                                send("POST", server_->url() + "/echo", {}, as_bytes(body));
                            if (response.status != 200 || text_of(response.body) != body) {
                                ++mismatches;
                            }
                        } catch (const HttpError&) {
                            ++mismatches;
                        }
                    }
                });
            }
            for (auto& thread : running) {
                thread.join();
            }
            return mismatches.load();
        };
        EXPECT_EQ(wave(25), 0);
        EXPECT_EQ(wave(5), 0);
        EXPECT_EQ(server_->requests().size(), threads * 30);
        EXPECT_LE(server_->connection_count(), std::min(threads, HTTP_CONNECTIONS_PER_SERVER));
        http_close_idle_connections();
    }
}

// With the pool's size of requests under way, the next waits and then goes on one of their
// connections; one that is abandoned meanwhile ends at once.
TEST_P(HttpPool, ARequestBeyondThePoolsSizeWaitsForAConnectionOrIsAbandoned) {
    server_ = make_server(GetParam(), [](const RecordedRequest& request) {
        return CannedReply{200, request.target, "text/plain",
                           std::chrono::milliseconds(request.target == "/slow" ? 3000 : 0)};
    });
    std::atomic<int> slow_answered{0};
    std::vector<std::thread> slow;
    for (std::size_t t = 0; t < HTTP_CONNECTIONS_PER_SERVER; ++t) {
        slow.emplace_back([&] {
            EXPECT_EQ(send("GET", server_->url() + "/slow").status, 200);
            ++slow_answered;
        });
    }
    EXPECT_TRUE(testing::eventually(
        [&] { return server_->requests().size() == HTTP_CONNECTIONS_PER_SERVER; }));

    HttpRequest abandoned;
    abandoned.url = server_->url() + "/abandoned";
    abandoned.abandon = [] { return true; };
    EXPECT_EQ(failure_of([&] { http_request(abandoned); }),
              "abandoned while waiting for a connection");
    EXPECT_EQ(slow_answered.load(), 0) << "the abandoned request waited for the others";

    // Had it not waited, it would have opened a connection beside the busy ones.
    const HttpResponse waited = send("GET", server_->url() + "/waited");
    EXPECT_EQ(text_of(waited.body), "/waited");
    EXPECT_EQ(waited.new_connections, 0);
    for (auto& thread : slow) {
        thread.join();
    }
    EXPECT_EQ(server_->connection_count(), HTTP_CONNECTIONS_PER_SERVER);
    EXPECT_EQ(server_->requests().size(), HTTP_CONNECTIONS_PER_SERVER + 1);
}

// A program that stands in for many clients widens the pool; the waiting requests go at once.
TEST_P(HttpPool, AWiderPoolLetsTheWaitingRequestsGo) {
    server_ = make_server(GetParam(), [](const RecordedRequest&) {
        return CannedReply{200, "{}", "application/json", std::chrono::milliseconds(2000)};
    });
    // Back to the default whatever happens, for the tests that follow.
    struct Narrowed {
        Narrowed() { http_set_connections_per_server(2); }
        ~Narrowed() { http_set_connections_per_server(HTTP_CONNECTIONS_PER_SERVER); }
    } narrowed;
    std::vector<std::thread> requests;
    for (int r = 0; r < 4; ++r) {
        requests.emplace_back(
            [&] { EXPECT_EQ(send("GET", server_->url() + "/slow").status, 200); });
    }
    EXPECT_TRUE(testing::eventually([&] { return server_->requests().size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server_->requests().size(), 2u) << "more went than the pool's size";
    http_set_connections_per_server(4);
    // Long before the first two are answered.
    EXPECT_TRUE(testing::eventually([&] { return server_->requests().size() == 4; },
                                    std::chrono::milliseconds(1500)));
    for (auto& request : requests) {
        request.join();
    }
    EXPECT_EQ(server_->connection_count(), 4u);
}

// The server closes an idle kept connection: the next request goes out whole on a new one.
TEST_P(HttpPool, AConnectionTheServerClosedIsReplaced) {
    server_ = make_server(GetParam(), echo, 1);
    EXPECT_EQ(send("GET", server_->url() + "/first").new_connections, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the server's 1 s
    const Bytes chunk(1 << 20, 0x3c);
    const HttpResponse response = send("POST", server_->url() + "/chunk", {}, chunk);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.new_connections, 1);
    EXPECT_EQ(response.body, chunk);
    EXPECT_EQ(server_->last_request().body.size(), chunk.size());
    EXPECT_EQ(server_->connection_count(), 2u);
}

// Long polls, which the server holds until it has news, never wait for a connection and never
// take the other requests' room: however many are held, the others are answered meanwhile.
TEST_P(HttpPool, LongPollsHoldUpNoOtherRequest) {
    server_ = make_server(GetParam(), [](const RecordedRequest& request) {
        if (request.target == "/poll") {
            return CannedReply{200, "news", "text/plain", std::chrono::milliseconds(3000)};
        }
        return echo(request);
    });
    const std::size_t polls = HTTP_CONNECTIONS_PER_SERVER + 2;
    std::atomic<std::size_t> polls_answered{0};
    std::vector<std::thread> pollers;
    for (std::size_t p = 0; p < polls; ++p) {
        pollers.emplace_back([&] {
            HttpRequest poll;
            poll.url = server_->url() + "/poll";
            poll.timeout_seconds = 10.0;
            poll.long_poll = true;
            if (text_of(http_request(poll).body) == "news") {
                ++polls_answered;
            }
        });
    }
    EXPECT_TRUE(testing::eventually([&] { return server_->requests().size() == polls; }));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(send("GET", server_->url() + "/quick").status, 200);
    }
    EXPECT_EQ(polls_answered.load(), 0u) << "the quick requests waited for the polls";
    for (auto& poller : pollers) {
        poller.join();
    }
    EXPECT_EQ(polls_answered.load(), polls);
}

// A session polls again as soon as a poll ends: each poll finds the connection the last one
// left, and the others' connections stay theirs, however often the polls come and go.
TEST_P(HttpPool, PollAfterPollKeepsOneConnectionBesideTheOthers) {
    server_ = make_server(GetParam(), [](const RecordedRequest& request) {
        return CannedReply{200, "{}", "application/json",
                           std::chrono::milliseconds(request.target == "/poll" ? 400 : 100)};
    });
    std::vector<long> poll_connections;
    for (int cycle = 0; cycle < 4; ++cycle) {
        std::thread poller([&] {
            HttpRequest poll;
            poll.url = server_->url() + "/poll";
            poll.long_poll = true;
            poll_connections.push_back(http_request(poll).new_connections);
        });
        EXPECT_TRUE(testing::eventually([&] {
            return server_->requests().size() ==
                   static_cast<std::size_t>(cycle) * (HTTP_CONNECTIONS_PER_SERVER + 1) + 1;
        }));
        std::vector<std::thread> burst;
        for (std::size_t r = 0; r < HTTP_CONNECTIONS_PER_SERVER; ++r) {
            burst.emplace_back([&] { send("GET", server_->url() + "/data"); });
        }
        for (auto& request : burst) {
            request.join();
        }
        poller.join();
    }
    EXPECT_EQ(poll_connections, (std::vector<long>{1, 0, 0, 0}));
    EXPECT_EQ(server_->connection_count(), HTTP_CONNECTIONS_PER_SERVER + 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, HttpPool, ::testing::Values(Transport::plain, Transport::tls),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                             return info.param == Transport::plain ? "Http" : "Tls";
                         });

// Every TLS connection after the first resumes the session of an earlier one instead of a full
// handshake: those opened while the first is busy, and those opened after the idle ones closed.
TEST(HttpPoolTls, NewConnectionsResumeTheTlsSession) {
    const auto server = make_server(Transport::tls, [](const RecordedRequest& request) {
        return CannedReply{200, "{}", "application/json",
                           std::chrono::milliseconds(request.target == "/busy" ? 500 : 0)};
    });
    EXPECT_EQ(send("GET", server->url() + "/first").new_connections, 1);
    std::vector<std::thread> threads;
    // One after another while the earlier ones are busy: a server may take each TLS 1.3 ticket
    // once only, and a connection gets its own ticket a moment after its handshake, so two
    // handshakes at the same instant could both hold the same ticket.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] { send("GET", server->url() + "/busy"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    http_close_idle_connections();
    EXPECT_EQ(send("GET", server->url() + "/after").new_connections, 1);
    http_close_idle_connections();

    const std::vector<RecordedRequest> requests = server->requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_FALSE(requests.front().tls_resumed);
    EXPECT_GE(server->connection_count(), 5u);  // four at once, and one after the close
    for (const RecordedRequest& request : requests) {
        if (request.remote_port != requests.front().remote_port) {
            EXPECT_TRUE(request.tls_resumed)
                << request.target << " on port " << request.remote_port;
        }
    }
}

}  // namespace
}  // namespace velorin
