// SPDX-License-Identifier: Apache-2.0
// How the relay reads what a client sends before any route acts on it: paths matched segment by
// segment (an escaped "/" never splits one), folded header lines found, and message bodies
// checked as JSON and kept byte for byte.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "relay/http/request_intake.hpp"
#include "relay/http/router.hpp"
#include "relay/message_json.hpp"

namespace velorin::relay {
namespace {

// The path is split while still escaped, and only a segment taken by `{}` is decoded. So
// "/v1/sessions/A%2FB/messages" yields the capture "A/B", while "/v1%2Fsessions/A/messages" starts
// with the single segment "v1%2Fsessions", which equals no literal segment of a pattern.
TEST(RelayRouter, PathsMatchSegmentBySegmentAndTakenSegmentsAreDecoded) {
    http::Router router;
    for (const char* pattern :
         {"/health", "/v1/sessions/{}/messages", "/v1/updates/{}", "/v1/updates/{}/download"}) {
        http::Route route;
        route.method = "GET";
        route.pattern = pattern;
        router.add(route);
    }
    // An empty list means a route that takes no segment, which differs from no route at all. `{}`
    // needs a non-empty segment, so "/v1/sessions//messages" finds nothing, and a trailing slash
    // counts as one more segment. HEAD is answered by the GET route; POST is not.
    const struct {
        const char* method;
        std::string path;
        std::optional<std::vector<std::string>> captures;  // nothing: no route
    } cases[] = {
        {"GET", "/health", std::vector<std::string>{}},
        {"HEAD", "/health", std::vector<std::string>{}},
        {"POST", "/health", std::nullopt},
        {"GET", "/health/", std::nullopt},
        {"GET", "/health/x", std::nullopt},
        {"GET", "/v1/sessions/ABCDEFGHIJ/messages", std::vector<std::string>{"ABCDEFGHIJ"}},
        {"GET", "/v1/sessions//messages", std::nullopt},
        {"GET", "/v1/sessions/A%2FB/messages", std::vector<std::string>{"A/B"}},
        {"GET", "/v1%2Fsessions/A/messages", std::nullopt},
        {"GET", "/v1/updates/windows", std::vector<std::string>{"windows"}},
        {"GET", "/v1/updates/windows/download", std::vector<std::string>{"windows"}},
        {"GET", "/v1/updates/win%20dows/download", std::vector<std::string>{"win dows"}},
        {"GET", "/v1/updates/windows/download/", std::nullopt},
        {"GET", std::string(8000, '/'), std::nullopt},
        {"GET", "health", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto match = router.find(c.method, c.path);
        // The assertion ends the test on the first row whose route is wrongly found or wrongly
        // absent, so captures are compared only for a route that exists.
        ASSERT_EQ(match.route != nullptr, c.captures.has_value()) << c.method << " " << c.path;
        if (c.captures) {
            EXPECT_EQ(match.captures, *c.captures) << c.path;
        }
    }
}

// A line that starts with a space or a tab continues the header above it. In the last request the
// value "chunked" stands on such a line, so a reader that ignores folding would see an empty X.
TEST(RelayRequests, FoldedHeaderLinesAreFound) {
    EXPECT_FALSE(http::has_folded_line("GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n\r\n"));
    EXPECT_TRUE(http::has_folded_line("GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n"));
    EXPECT_TRUE(http::has_folded_line("GET / HTTP/1.1\r\nX:\r\n\tchunked\r\n\r\n"));
}

// The relay's view of a posted message: its sender, and its members as sent.
struct Posted {
    // The sender is decoded text, while `members` is the raw text between the outer braces, with
    // escapes and spacing as they came.
    std::string sender;
    std::string members;
};

// Reduces the result to the two members the tests compare, or to the fault text when the body was
// refused. The caller must check which alternative is held before taking one out.
std::variant<Posted, std::string> read(const std::string& body) {
    auto read = read_posted_message(body);
    if (const auto* fault = std::get_if<std::string>(&read)) {
        return *fault;
    }
    const auto& message = std::get<PostedMessage>(read);
    return Posted{message.sender, message.members};
}

// Blanks outside the members and a leading byte order mark go; everything inside them stays, down
// to digits a double could not hold. Only top-level "seq" and "received_at" are dropped, so the
// "seq" inside "a" survives, and the pieces left on both sides of a dropped member are joined by a
// bare comma. A sender that is not a string reads as empty but stays among the members.
TEST(RelayMessages, AreKeptAsSentWithTheRelaysOwnMembersLeftOut) {
    const struct {
        std::string body;
        std::string sender;
        std::string members;
    } kept[] = {
        {R"({"sender": "AB", "n": 12345678901234567890123})", "AB",
         R"("sender": "AB", "n": 12345678901234567890123)"},
        {" \r\n{ \"a\" : [ 1 , -0.5e-3 ] }\t", "", R"("a" : [ 1 , -0.5e-3 ])"},
        {R"({})", "", ""},
        {"\xEF\xBB\xBF{\"a\": 1}", "", R"("a": 1)"},
        {R"({"s\u0065nder": "\u00e9\ud83d\ude00"})", "\u00e9\U0001F600",
         R"("s\u0065nder": "\u00e9\ud83d\ude00")"},
        {R"({"sender": 7})", "", R"("sender": 7)"},
        {R"({"seq": 1, "a": {"seq": 2}, "received_at": 3, "b": true})", "",
         R"("a": {"seq": 2},"b": true)"},
        {R"({"k": 1, "o": {"k": 2}, "l": [{"k": 3}, {"k": 4}]})", "",
         R"("k": 1, "o": {"k": 2}, "l": [{"k": 3}, {"k": 4}])"},
        {R"({"tiny": 1e-400})", "", R"("tiny": 1e-400)"},
    };
    for (const auto& c : kept) {
        const auto got = read(c.body);
        // The text after `<<` is evaluated only when the assertion fails. That matters here,
        // because `std::get<1>` would throw for a body that was accepted.
        ASSERT_TRUE(std::holds_alternative<Posted>(got)) << c.body << ": " << std::get<1>(got);
        EXPECT_EQ(std::get<Posted>(got).sender, c.sender) << c.body;
        EXPECT_EQ(std::get<Posted>(got).members, c.members) << c.body;
    }
}

TEST(RelayMessages, ThatReadersCouldTakeInTwoWaysAreRefused) {
    // The object is a level of its own: with 64 arrays inside it the body is 65 levels deep and
    // refused, with 63 it is 64 deep and accepted.
    const std::string nested = "{\"a\": " + std::string(64, '[') + std::string(64, ']') + "}";
    const struct {
        std::string body;
        std::string fault;
    } refused[] = {
        {"[1]", "message must be a JSON object"},
        {"", "message must be a JSON object"},
        {R"({"a": 1,})", "message must be a JSON object"},
        {R"({"a": 01})", "message must be a JSON object"},
        {R"({"a": .5})", "message must be a JSON object"},
        {R"({"a": 1.})", "message must be a JSON object"},
        {R"({"a": +1})", "message must be a JSON object"},
        {R"({"a": tru})", "message must be a JSON object"},
        {R"({"a": "\x"})", "message must be a JSON object"},
        {"{\"a\": \"\x01\"}", "message must be a JSON object"},
        {"{\"a\": \"\xff\"}", "message must be a JSON object"},
        {"{\"a\": \"\xc0\xaf\"}", "message must be a JSON object"},          // overlong "/"
        {"{\"a\": \"\xed\xa0\x80\"}", "message must be a JSON object"},      // a surrogate
        {"{\"a\": \"\xf4\x90\x80\x80\"}", "message must be a JSON object"},  // past U+10FFFF
        {R"({"a": "\ud800"})", "message must be a JSON object"},
        {R"({"a": "\udc00\ud800"})", "message must be a JSON object"},
        {R"({"a": 1} x)", "message must be a JSON object"},
        {R"({"a": 1, "a": 2})", "message repeats a member name"},
        {R"({"sender": "A", "s\u0065nder": "B"})", "message repeats a member name"},
        {R"({"o": {"k": 1, "k": 1}})", "message repeats a member name"},
        {R"({"big": 1e400})", "message holds a number too large to read"},
        {"{\"big\": " + std::string(400, '9') + "}", "message holds a number too large to read"},
        {nested, "message nests too deeply"},
    };
    for (const auto& c : refused) {
        const auto got = read(c.body);
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.body;
        EXPECT_EQ(std::get<std::string>(got), c.fault) << c.body;
    }
    // One level less is fine.
    EXPECT_TRUE(std::holds_alternative<Posted>(
        read("{\"a\": " + std::string(63, '[') + std::string(63, ']') + "}")));
}

}  // namespace
}  // namespace velorin::relay
