#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_http_server.hpp"
#include "velorin/http.hpp"

namespace velorin {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::RecordingHttpServer;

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

// Owns the server; closes this thread's kept connection first, so the server stops at once.
class HttpClient : public ::testing::Test {
  protected:
    ~HttpClient() override { http_close_thread_connections(); }
    RecordingHttpServer server;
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
        send(c.method, server.url() + "/p?q=1", c.headers, as_bytes(c.body));
        const RecordedRequest got = server.last_request();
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
    const HttpResponse response = send("POST", server.url() + "/chunk",
                                       {{"Content-Type", "application/octet-stream"}}, chunk);
    EXPECT_EQ(response.status, 200);
    const RecordedRequest got = server.last_request();
    EXPECT_FALSE(got.has_header("Expect"));
    ASSERT_EQ(got.body.size(), chunk.size());
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(),
                           reinterpret_cast<const std::uint8_t*>(got.body.data())));
}

TEST_F(HttpClient, ErrorStatusesAndRedirectsAreAnswersNotFailures) {
    server.respond_with([](const RecordedRequest& request) {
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
        const HttpResponse response = send("GET", server.url() + c.path);
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(text_of(response.body), c.body) << c.path;
    }
    EXPECT_EQ(server.requests().size(), 3u);  // the redirect was not followed
}

TEST_F(HttpClient, ResponseSizeCapIsEnforced) {
    server.always({200, std::string(1000, 'x'), "application/octet-stream"});
    HttpRequest request;
    request.url = server.url() + "/big";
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
    EXPECT_THROW(send("GET", server.url() + "/", {{"X-Bad", "a\r\nX-Injected: 1"}}), HttpError);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClient, TimeOutBoundsEachWaitNotTheRequest) {
    server.always({200, "{}", "application/json", std::chrono::milliseconds(2500)});
    HttpRequest request;
    request.url = server.url() + "/slow";
    request.timeout_seconds = 1.0;
    EXPECT_THROW(http_request(request), HttpError);
    request.timeout_seconds = 4.0;
    EXPECT_EQ(http_request(request).status, 200);
}

TEST_F(HttpClient, ReusesTheConnectionBetweenRequests) {
    const Bytes chunk(1 << 20, 0x5a);
    for (int i = 0; i < 5; ++i) {
        const HttpResponse response = send("POST", server.url() + "/chunk", {}, chunk);
        EXPECT_EQ(response.new_connections, i == 0 ? 1 : 0) << i;
    }
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(HttpClient, ManyThreadsAtOnce) {
    server.respond_with([](const RecordedRequest& request) {
        return CannedReply{200, request.body, "text/plain"};
    });
    constexpr int THREADS = 8;
    constexpr int REQUESTS = 25;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < REQUESTS; ++i) {
                const std::string body = "thread " + std::to_string(t) + " request " +
                                         std::to_string(i) + std::string(t * 1000, '.');
                try {
                    const HttpResponse response =
                        send("POST", server.url() + "/echo", {}, as_bytes(body));
                    if (response.status != 200 || text_of(response.body) != body) {
                        ++mismatches;
                    }
                } catch (const HttpError&) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(THREADS * REQUESTS));
    EXPECT_LE(server.connection_count(), static_cast<std::size_t>(THREADS));
}

}  // namespace
}  // namespace velorin
