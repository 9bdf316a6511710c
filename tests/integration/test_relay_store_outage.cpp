// SPDX-License-Identifier: Apache-2.0
// A relay whose Redis goes away answers 503 with a JSON error instead of failing or hanging,
// and serves again as soon as Redis is back.

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/redis_server.hpp"
#include "support/relay_fixture.hpp"

namespace velorin::relay {
namespace {

using nlohmann::json;

const std::string MESSAGES = "/v1/sessions/ABCDEFGHIJ/messages";
const std::string CHUNK = "/v1/sessions/ABCDEFGHIJ/files/AbCdEfGhIjKlMnOpQrSt-_/chunks/0";

TEST(RelayStoreOutage, RedisDownAnswers503UntilItIsBack) {
    velorin::testing::RedisServer redis;
    ServerOptions options = velorin::testing::test_relay_options();
    options.store = redis.uri();
    velorin::testing::TestRelay relay(velorin::testing::RelayTransport::http, options);
    httplib::Client client(relay.url());
    const httplib::Headers retain = {{"X-Velorin-Retain-Chunk", "1"}};
    const std::vector<std::pair<std::string, std::function<httplib::Result()>>> requests = {
        {"health", [&] { return client.Get("/health"); }},
        {"post",
         [&] { return client.Post(MESSAGES.c_str(), R"({"sender": "A"})", "application/json"); }},
        {"poll", [&] { return client.Get((MESSAGES + "?after=0").c_str()); }},
        {"upload", [&] { return client.Post(CHUNK.c_str(), "chunk", "application/octet-stream"); }},
        {"download", [&] { return client.Get(CHUNK.c_str(), retain); }},
        {"delete", [&] { return client.Delete(CHUNK.c_str()); }},
    };
    for (const auto& [name, request] : requests) {
        const auto result = request();
        ASSERT_TRUE(result) << name;
        EXPECT_EQ(result->status, 200) << name << ": " << result->body;
    }

    redis.stop();
    for (int round = 0; round < 2; ++round) {  // the second round meets no pooled connection
        for (const auto& [name, request] : requests) {
            const auto result = request();
            ASSERT_TRUE(result) << name;
            EXPECT_EQ(result->status, 503) << name;
            const json body = json::parse(result->body, nullptr, false);
            EXPECT_EQ(body.value("ok", true), false) << name << ": " << result->body;
            EXPECT_FALSE(body.value("error", std::string()).empty()) << name;
        }
    }

    // Back, and then restarted between two requests: the pooled connections it dropped are
    // replaced without a client seeing an error.
    for (int restart = 0; restart < 2; ++restart) {
        if (restart == 1) {
            redis.stop();
        }
        redis.start();
        for (const auto& [name, request] : requests) {
            const auto result = request();
            ASSERT_TRUE(result) << name;
            EXPECT_EQ(result->status, 200)
                << name << " after restart " << restart << ": " << result->body;
        }
    }
}

}  // namespace
}  // namespace velorin::relay
