// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>

#include "support/error_text.hpp"
#include "support/recording_http_server.hpp"
#include "velorin/net/api_client.hpp"

namespace velorin {
namespace {

using testing::CannedReply;
using testing::RecordingHttpServer;

const auto error_of = testing::error_text_of<ApiError>;

TEST(ApiClient, SendsTheDocumentedRequests) {
    RecordingHttpServer server;
    server.always({200, R"({"ok": true})"});
    // The extra slashes must be dropped from the base address, or the targets recorded below would
    // start with "///v1".
    const ApiClient client(server.url() + "//");
    EXPECT_EQ(client.base_url(), server.url());

    client.create_invite("ABCDEFGHIJ");
    client.refresh_contact("t\u00e9/\"k");
    client.check_update("windows", "0.2.9");
    // In a query a space becomes "+", so a real plus must become %2B. Left as they are, "&x=y"
    // would be read as a second parameter.
    client.check_update("linux", "1.0 beta+1&x=y");
    client.download_update("windows");

    const auto requests = server.requests();
    // Must be an ASSERT: the loop below runs to requests.size() and indexes the five expected
    // entries, so a sixth request would read past them.
    ASSERT_EQ(requests.size(), 5U);
    const struct {
        const char* method;
        const char* target;
        const char* body;
    } expected[] = {
        {"POST", "/v1/invites", R"({"session_id": "ABCDEFGHIJ"})"},
        {"POST", "/v1/contacts/refresh", R"({"contact_token": "t\u00e9/\"k"})"},
        {"GET", "/v1/updates/windows?version=0.2.9", ""},
        {"GET", "/v1/updates/linux?version=1.0+beta%2B1%26x%3Dy", ""},
        {"GET", "/v1/updates/windows/download", ""},
    };
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& request = requests[i];
        EXPECT_EQ(request.method, expected[i].method);
        EXPECT_EQ(request.target, expected[i].target);
        EXPECT_EQ(request.body, expected[i].body) << request.target;
        EXPECT_EQ(request.header("User-Agent"), "VelorinTransfer/0.1");
        // The first four are JSON calls. The download is the fifth and sends neither header, as
        // checked after the loop.
        if (i < 4) {
            EXPECT_EQ(request.header("Accept"), "application/json") << request.target;
            EXPECT_EQ(request.header("Content-Type"), "application/json") << request.target;
        }
    }
    EXPECT_FALSE(requests[4].has_header("Content-Type"));
    EXPECT_FALSE(requests[4].has_header("Accept"));
}

TEST(ApiClient, JudgesEveryKindOfAnswer) {
    // The status is judged first, then whether the body is JSON, then whether it is an object,
    // then "ok". That field is taken by truthiness: 1 and "yes" pass, while 0, an empty list and a
    // missing field fail. The "error" value is shown as it is if it is a non-empty string and as
    // compact JSON if it is an object; null, empty or missing gives the general message. A stray
    // \xff makes a 200 answer invalid JSON, but in an error text it is replaced by U+FFFD, the
    // bytes ef bf bd.
    const struct {
        int status;
        std::string body;
        const char* content_type;
        std::string message;  // empty: accepted
    } cases[] = {
        {200, R"({"ok": true, "relay_token": "tok", "expires_at": 5})", "application/json", ""},
        {201, R"({"ok": 1})", "application/json", ""},
        {200, R"({"ok": "yes"})", "application/json", ""},
        {200, "relay says hi", "text/plain", "The API service returned invalid JSON."},
        {200, "", "application/json", "The API service returned invalid JSON."},
        {200, "{\"ok\": true, \"x\": \"\xff\"}", "application/json",
         "The API service returned invalid JSON."},
        {200, "[1, 2]", "application/json", "The API service returned an invalid response."},
        {200, R"("ok")", "application/json", "The API service returned an invalid response."},
        {200, R"({"ok": false, "error": "Contact token expired."})", "application/json",
         "Contact token expired."},
        {200, R"({"ok": false})", "application/json", "The API service request failed."},
        {200, R"({"ok": false, "error": ""})", "application/json",
         "The API service request failed."},
        {200, R"({"ok": 0, "error": null})", "application/json", "The API service request failed."},
        {200, R"({"ok": [], "error": {"code": 7}})", "application/json", R"({"code":7})"},
        {200, R"({"relay_token": "tok"})", "application/json", "The API service request failed."},
        {404, "<html><body>Not Found</body></html>", "text/html",
         "API service error 404: <html><body>Not Found</body></html>"},
        {500, "bad \xff byte", "text/plain", "API service error 500: bad \xef\xbf\xbd byte"},
        {302, "", "text/plain", "API service error 302: "},
    };
    RecordingHttpServer server;
    const ApiClient client(server.url());
    for (const auto& c : cases) {
        server.always({c.status, c.body, c.content_type});
        // Each reply is put to all three JSON calls, which must judge it alike. The std::function
        // wrappers give the lambdas one common type, which the list in braces needs.
        for (const auto& call :
             {std::function<nlohmann::json()>([&] { return client.create_invite("ABCDEFGHIJ"); }),
              std::function<nlohmann::json()>([&] { return client.refresh_contact("token"); }),
              std::function<nlohmann::json()>(
                  [&] { return client.check_update("windows", "0.2.9"); })}) {
            if (c.message.empty()) {
                EXPECT_EQ(call(), nlohmann::json::parse(c.body));
            } else {
                EXPECT_EQ(error_of([&] { call(); }), c.message) << c.body;
            }
        }
    }
}

TEST(ApiClient, DownloadReturnsTheRawBody) {
    RecordingHttpServer server;
    const ApiClient client(server.url(), 60.0);
    // The length is given because the text holds a zero byte; without it the string would end
    // after "MZ".
    const std::string binary("MZ\x00\xff{not json", 13);
    // An empty body and a JSON refusal both count as a good download when the status is 200, since
    // the content is not looked at. The 404 below shows that the status still is.
    for (const std::string& body : {std::string(), binary, std::string(R"({"ok": false})")}) {
        server.always({200, body, "application/octet-stream"});
        const Bytes downloaded = client.download_update("windows");
        EXPECT_EQ(std::string(as_text(downloaded)), body);
    }
    server.always({404, "<html>gone</html>", "text/html"});
    EXPECT_EQ(error_of([&] { client.download_update("windows"); }),
              "API service error 404: <html>gone</html>");
}

TEST(ApiClient, AnswersAboveTheirCapFailWithoutFillingMemory) {
    RecordingHttpServer server;
    const ApiClient client(server.url(), 60.0);
    server.always({200, std::string(4096, 'x'), "application/octet-stream"});
    // The cap is inclusive: 4096 bytes pass a cap of 4096 and fail one of 4095.
    EXPECT_EQ(as_text(client.download_update("windows", 4096)).size(), 4096u);
    EXPECT_EQ(error_of([&] { client.download_update("windows", 4095); }),
              "The API service sent an answer larger than 4095 bytes.");
    // Valid JSON with a true "ok", so only its size can make it fail: 9 << 20 is 9437184 bytes,
    // above the cap of 8388608, which is 8 MiB.
    server.always(
        {200, R"({"ok": true, "pad": ")" + std::string(9 << 20, 'x') + "\"}", "application/json"});
    EXPECT_EQ(error_of([&] { client.check_update("windows", "0.2.9"); }),
              "The API service sent an answer larger than 8388608 bytes.");
}

// The service moved, and its downloads are served from a file server: both are followed.
TEST(ApiClient, FollowsRedirectsToAMovedServiceAndItsFiles) {
    RecordingHttpServer files;
    files.always({200, std::string("MZ\x00 update", 9), "application/octet-stream"});
    RecordingHttpServer moved;
    moved.respond_with([&](const testing::RecordedRequest& request) {
        if (request.target.ends_with("/download")) {
            return CannedReply{302,
                               "",
                               "text/plain",
                               {},
                               {{"Location", files.url() + "/files/VelorinClient-0.3.0.exe"}}};
        }
        return CannedReply{200, R"({"ok": true, "latest_version": "0.3.0"})"};
    });
    RecordingHttpServer old_address;
    // The recorded target includes the query, so the version survives the move. An update check
    // takes one redirect, and a download takes two: to the moved service, then to the file server.
    old_address.respond_with([&](const testing::RecordedRequest& request) {
        return CannedReply{301, "", "text/plain", {}, {{"Location", moved.url() + request.target}}};
    });
    const ApiClient client(old_address.url(), 60.0);
    EXPECT_EQ(client.check_update("windows", "0.2.9")["latest_version"], "0.3.0");
    EXPECT_EQ(as_text(client.download_update("windows")), std::string("MZ\x00 update", 9));
    EXPECT_EQ(files.last_request().target, "/files/VelorinClient-0.3.0.exe");
    EXPECT_EQ(files.last_request().header("User-Agent"), "VelorinTransfer/0.1");
    // The cap also holds for the body reached through redirects: 9 bytes against a cap of 8.
    EXPECT_EQ(error_of([&] { client.download_update("windows", 8); }),
              "The API service sent an answer larger than 8 bytes.");

    // A service that keeps redirecting fails like an unreachable one.
    moved.always({302, "", "text/plain", {}, {{"Location", "/again"}}});
    // Each "/again" leads to another redirect on the moved service, so the client gives up after
    // five. The message names the address the client was created with, not the one where it got
    // stuck.
    EXPECT_EQ(error_of([&] { client.check_update("windows", "0.2.9"); }),
              "Could not reach API service at " + old_address.url() + ": more than 5 redirects");
}

TEST(ApiClient, UnreachableServiceNamesTheBaseUrl) {
    // Nothing listens on port 1 of the loopback address.
    const ApiClient client("http://127.0.0.1:1/", 5.0);
    for (const auto& call : {std::function<void()>([&] { client.refresh_contact("secret"); }),
                             std::function<void()>([&] { client.download_update("windows"); })}) {
        const std::string message = error_of(call);
        // The reason after the prefix depends on the system, so the test only asks that there is
        // one. The base address appears without its trailing slash.
        EXPECT_TRUE(message.starts_with("Could not reach API service at http://127.0.0.1:1: "))
            << message;
        EXPECT_GT(message.size(),
                  std::string("Could not reach API service at http://127.0.0.1:1: ").size());
        // The contact token sent in the request must not leak into the error text.
        EXPECT_EQ(message.find("secret"), std::string::npos);
    }
}

}  // namespace
}  // namespace velorin
