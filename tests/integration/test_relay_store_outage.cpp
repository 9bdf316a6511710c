// SPDX-License-Identifier: Apache-2.0
// A relay whose Redis goes away answers 503 with a JSON error instead of failing or hanging,
// and serves again as soon as Redis is back; the clients of a transfer meanwhile wait for it.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/redis_server.hpp"
#include "support/relay_fixture.hpp"
#include "support/transfer_pair.hpp"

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

// Redis killed in the middle of a 40 MiB transfer and back a second later: both sides wait
// for it (the relay answers 503 meanwhile) and the transfer completes, in either mode, with no
// chunk left on the relay. Redis syncs every write, so the kill loses nothing it acknowledged.
class RedisOutageDuringTransfer : public ::testing::TestWithParam<bool> {};

TEST_P(RedisOutageDuringTransfer, TheTransferCompletesOnceRedisIsBack) {
    using velorin::testing::MiB;
    const bool streaming = GetParam();
    // The relay's writes to a killed Redis must not end this process, as the relay program
    // (which ignores SIGPIPE) goes on.
    std::signal(SIGPIPE, SIG_IGN);
    velorin::testing::RedisServer redis(true);
    ServerOptions options = velorin::testing::test_relay_options();
    options.store = redis.uri();
    SessionTimings timings = velorin::testing::fast_session_timings();
    timings.outage_max_delay_seconds = 0.5;
    timings.outage_bound_seconds = 30.0;
    velorin::testing::TransferPair pair(streaming, timings, options);
    const auto source = pair.outbox() / "big.bin";
    velorin::testing::write_pattern_file(source, 40 * MiB + 11);
    // Slow enough that Redis goes while chunks are still under way.
    pair.relay->add_fault({"POST", "/chunks/", 0, std::chrono::milliseconds(30), -1});

    const auto uploaded_some = [](const velorin::testing::RecordedEvent& event) {
        return event.payload.value("bytes_done", std::int64_t{0}) >= 8 * MiB;
    };
    std::string file_id;
    if (streaming) {
        const json offer = pair.send_and_wait_for_offer(source);
        file_id = offer.at("file_id").get<std::string>();
        pair.receiver->download_offer(offer, pair.inbox());
    } else {
        pair.sender->send_file(source);
    }
    ASSERT_TRUE(pair.sender_events.wait_for("transfer", uploaded_some, std::chrono::seconds(20)));
    redis.stop();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    redis.start();
    if (!streaming) {
        ASSERT_TRUE(
            pair.receiver_events.wait_for_count("file_offer", 1, {}, std::chrono::seconds(60)));
        const json first = pair.receiver_events.matching("file_offer").at(0).payload.at("offer");
        file_id = first.at("file_id").get<std::string>();
        pair.receiver->download_offer(first, pair.inbox());
    }

    const auto received = pair.wait_for_download_outcome(file_id, std::chrono::seconds(60));
    ASSERT_EQ(received.type, "received") << received.text();
    EXPECT_EQ(velorin::testing::file_sha256(pair.inbox() / "big.bin"),
              velorin::testing::file_sha256(source));
    const auto sent = pair.wait_for_send_outcome(file_id, std::chrono::seconds(30));
    EXPECT_EQ(sent.text(), "Sent big.bin.") << sent.text();
    EXPECT_TRUE(velorin::testing::eventually([&] { return pair.relay->stored_chunk_count() == 0; },
                                             std::chrono::seconds(10)))
        << pair.relay->stored_chunk_count() << " chunks left";
}

INSTANTIATE_TEST_SUITE_P(Modes, RedisOutageDuringTransfer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Streaming" : "Legacy"; });

}  // namespace
}  // namespace velorin::relay
