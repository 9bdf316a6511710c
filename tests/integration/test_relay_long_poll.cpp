// SPDX-License-Identifier: Apache-2.0
// The relay holding answers for requests that ask to wait, and answering at once without the
// feature, over real HTTP.

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/redis_server.hpp"
#include "support/relay_fixture.hpp"
#include "velorin/net/relay_client.hpp"

namespace velorin::relay {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using velorin::testing::RelayTransport;
using velorin::testing::test_relay_options;
using velorin::testing::TestRelay;

// Each test starts its own relay, with long polling on or off, and talks to it through httplib
// clients. The waking tests send a GET with wait=30 on a background thread, write the message or
// chunk it asks for from the test's thread, and then take the GET's result from the future. The
// remaining tests check what the relay announces in /health, and what it answers when nothing is
// stored or the wait is malformed.
const std::string SESSION = "ABCDEFGHIJ";
const std::string FILE_ID = "AbCdEfGhIjKlMnOpQrSt-_";
// Strings at namespace scope are initialised in the order they stand in the file, so SESSION and
// FILE_ID must stay above the paths built from them.
const std::string MESSAGES = "/v1/sessions/" + SESSION + "/messages";
const std::string CHUNK = "/v1/sessions/" + SESSION + "/files/" + FILE_ID + "/chunks/0";

ServerOptions options_with_wait(bool long_polling) {
    ServerOptions options = test_relay_options();
    options.long_polling = long_polling;
    return options;
}

// Held requests ask to wait 30 s and read for at most 10 s: only a wake answers them in time.
// Requests that must not be held read for even less.
httplib::Client client_for(const TestRelay& relay, std::chrono::seconds read_timeout = 10s) {
    httplib::Client client(relay.url());
    client.set_read_timeout(read_timeout);
    return client;
}

// The ASSERTs return from this helper only, not from the calling test. After a failed post the
// caller goes on, and its held request may then run into the read timeout.
void post_message(const TestRelay& relay, const std::string& sender, const std::string& text) {
    auto client = client_for(relay);
    const json message = {{"type", "hello"}, {"sender", sender}, {"text", text}};
    const auto result = client.Post(MESSAGES, message.dump(), "application/json");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
}

// Started before the change it waits for; the pause only makes it likely that the request is
// held by then (were it not, the answer would be the same, only not through a wake).
template <class Ask>
auto ask_in_background(Ask ask) {
    // The async policy forces a thread of its own; a deferred call would not send the request
    // until get(), after the write. The future's destructor also waits for the thread, so a relay
    // declared before the future outlives the request even when an ASSERT leaves the test early.
    auto answer = std::async(std::launch::async, ask);
    std::this_thread::sleep_for(300ms);
    return answer;
}

TEST(RelayLongPoll, HealthListsTheFeaturesThatAreOn) {
    struct Case {
        bool long_polling;
        bool chunk_pipeline;
        json features;  // null: no "features" member at all
    };
    const std::vector<Case> cases = {
        {true, true, json::array({"wait", "chunk_pipeline"})},
        {false, true, json::array({"chunk_pipeline"})},
        {true, false, json::array({"wait"})},
        {false, false, nullptr},
    };
    for (const Case& c : cases) {
        ServerOptions options = options_with_wait(c.long_polling);
        options.chunk_pipeline = c.chunk_pipeline;
        options.max_session_chunk_bytes = 300 * 1024 * 1024;
        TestRelay relay(RelayTransport::http, options);
        auto client = client_for(relay);
        const auto result = client.Get("/health");
        ASSERT_TRUE(result);
        const json health = json::parse(result->body);
        if (c.features.is_null()) {
            EXPECT_FALSE(health.contains("features")) << health.dump();
        } else {
            EXPECT_EQ(health.value("features", json()), c.features) << health.dump();
        }
        // What one session may store, which a client reads to size its relay window.
        EXPECT_EQ(RelayClient::advertised_limit(health, RelayClient::SESSION_CHUNK_BYTES_LIMIT),
                  300u * 1024 * 1024);
    }
    for (const json& health :
         {json::object(), json{{"limits", 5}}, json{{"limits", {{"session_chunk_bytes", -3}}}},
          json{{"limits", {{"session_chunk_bytes", "300"}}}}})
        EXPECT_EQ(RelayClient::advertised_limit(health, RelayClient::SESSION_CHUNK_BYTES_LIMIT), 0u)
            << health.dump();
}

TEST(RelayLongPoll, AHeldMailboxAnswerWakesOnThePeersPostButNotOnTheAskersOwn) {
    TestRelay relay(RelayTransport::http, options_with_wait(true));
    auto answer = ask_in_background([&relay] {
        auto client = client_for(relay);
        return client.Get(MESSAGES + "?after=0&exclude=me&wait=30");
    });
    // The asker's own message goes first: an answer released by it would be empty or hold "mine",
    // and either fails the checks below.
    post_message(relay, "me", "mine");
    post_message(relay, "peer", "theirs");
    const auto result = answer.get();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    const json messages = json::parse(result->body).at("messages");
    ASSERT_EQ(messages.size(), 1u) << messages.dump();
    EXPECT_EQ(messages[0].at("text"), "theirs");
}

TEST(RelayLongPoll, AHeldChunkAnswerWakesWhenTheChunkIsStored) {
    TestRelay relay(RelayTransport::tls, options_with_wait(true));
    auto answer = ask_in_background([&relay] {
        // client_for sets no CA file, so both TLS clients are built by hand with the relay's own,
        // and the 10 s read timeout is set again for the held one.
        httplib::SSLClient client("127.0.0.1", relay->port());
        client.set_ca_cert_path(relay.ca_file().string());
        client.set_read_timeout(10s);
        return client.Get(CHUNK + "?wait=30", {{"X-Velorin-Retain-Chunk", "1"}});
    });
    {
        httplib::SSLClient client("127.0.0.1", relay->port());
        client.set_ca_cert_path(relay.ca_file().string());
        const auto stored = client.Post(CHUNK, std::string(1000, 'x'), "application/octet-stream");
        ASSERT_TRUE(stored);
        ASSERT_EQ(stored->status, 200);
    }
    const auto result = answer.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, std::string(1000, 'x'));
}

// Two relays on one Redis: an answer held by one wakes on a write made through the other.
TEST(RelayLongPoll, AWriteThroughAnotherRelayOnTheSameRedisWakesAHeldAnswer) {
    // Declared before the relays so that it is destroyed after them.
    velorin::testing::RedisServer redis;
    ServerOptions options = options_with_wait(true);
    options.store = redis.uri();
    TestRelay held_by(RelayTransport::http, options);
    TestRelay written_through(RelayTransport::http, options);

    auto mailbox = ask_in_background(
        [&held_by] { return client_for(held_by).Get(MESSAGES + "?after=0&exclude=me&wait=30"); });
    post_message(written_through, "peer", "through the other relay");
    // If no wake comes, the read timeout ends the request and the result converts to false.
    const auto messages = mailbox.get();
    ASSERT_TRUE(messages) << "the held answer was not woken";
    const json got = json::parse(messages->body).at("messages");
    ASSERT_EQ(got.size(), 1u) << got.dump();
    EXPECT_EQ(got[0].at("text"), "through the other relay");

    auto chunk = ask_in_background([&held_by] {
        return client_for(held_by).Get(CHUNK + "?wait=30", {{"X-Velorin-Retain-Chunk", "1"}});
    });
    const auto stored =
        client_for(written_through).Post(CHUNK, std::string(700, 'c'), "application/octet-stream");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 200);
    const auto fetched = chunk.get();
    ASSERT_TRUE(fetched) << "the held chunk answer was not woken";
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(fetched->body, std::string(700, 'c'));
}

// A wait that runs out gives the ordinary answer; a relay without the feature gives it at once
// however long the request offers to wait.
TEST(RelayLongPoll, WithNothingToGiveTheAnswerIsTheOrdinaryOne) {
    struct Case {
        bool long_polling;
        std::string wait;
    };
    // The first case is held for 0.2 s, the second not at all. In the third, a relay that honoured
    // the 30 s would overrun the 5 s read timeout and fail the ASSERTs.
    for (const auto& [long_polling, wait] :
         {Case{true, "0.2"}, Case{true, "0"}, Case{false, "30"}}) {
        SCOPED_TRACE((long_polling ? "long polling, wait=" : "no long polling, wait=") + wait);
        TestRelay relay(RelayTransport::http, options_with_wait(long_polling));
        auto client = client_for(relay, 5s);
        const auto messages = client.Get(MESSAGES + "?after=0&wait=" + wait);
        ASSERT_TRUE(messages);
        EXPECT_EQ(messages->status, 200);
        // The whole body is compared, so an additional member would fail too.
        EXPECT_EQ(json::parse(messages->body), json({{"messages", json::array()}}));
        const auto chunk = client.Get(CHUNK + "?wait=" + wait);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->status, 404);
    }
}

TEST(RelayLongPoll, AWaitThatIsNoNumberOfSecondsIsRefused) {
    TestRelay relay(RelayTransport::http, options_with_wait(true));
    auto client = client_for(relay, 5s);
    // Some of these get past a lenient number parser: "nan" and "inf" are valid floating-point
    // text, "-1" is a number but negative, and "5s" starts with a valid one.
    for (const std::string wait : {"", "soon", "-1", "nan", "inf", "5s"}) {
        SCOPED_TRACE("wait=" + wait);
        for (const std::string& path :
             {MESSAGES + "?after=0&wait=" + wait, CHUNK + "?wait=" + wait}) {
            const auto result = client.Get(path);
            ASSERT_TRUE(result);
            // Nothing is stored, so an accepted wait would end in 200 for the mailbox or 404 for
            // the chunk; 400 shows that the wait itself was refused.
            EXPECT_EQ(result->status, 400) << result->body;
        }
    }
}

}  // namespace
}  // namespace velorin::relay
