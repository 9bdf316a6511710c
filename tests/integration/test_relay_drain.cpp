// SPDX-License-Identifier: Apache-2.0
// A relay told to stop gracefully: held answers are given at once, a request under way is
// answered, newcomers are not taken, and the program exits 0 on SIGTERM and SIGINT.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/cli_processes.hpp"
#include "support/relay_fixture.hpp"

namespace velorin::relay {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using velorin::testing::RelayProgram;
using velorin::testing::TestRelay;

const std::string SESSION = "ABCDEFGHIJ";
const std::string MESSAGES = "/v1/sessions/" + SESSION + "/messages";
const std::string CHUNK = "/v1/sessions/" + SESSION + "/files/AbCdEfGhIjKlMnOpQrSt-_/chunks/0";

TEST(RelayDrain, HeldAnswersComeAtOnceAndRequestsUnderWayFinish) {
    TestRelay relay;
    // The chunk's handler starts 1.5 s after its body: it is under way when the drain begins.
    relay->add_fault(FaultRule{"POST", "/chunks/", 0, 1500ms, 1});
    auto held = std::async(std::launch::async, [&] {
        httplib::Client client(relay.url());
        client.set_read_timeout(10s);  // the wait asked for is 30 s
        return client.Get(MESSAGES + "?after=0&exclude=me&wait=30");
    });
    auto upload = std::async(std::launch::async, [&] {
        httplib::Client client(relay.url());
        return client.Post(CHUNK, std::string(100'000, 'c'), "application/octet-stream");
    });
    std::this_thread::sleep_for(500ms);
    const int port = relay->port();
    auto drained = std::async(std::launch::async, [&] { relay->drain(10s); });

    const auto poll = held.get();
    ASSERT_TRUE(poll) << "the held poll was cut instead of answered";
    EXPECT_EQ(poll->status, 200);
    EXPECT_EQ(json::parse(poll->body)["messages"], json::array());
    EXPECT_EQ(poll->get_header_value("Connection"), "close");
    // Newcomers find nobody listening.
    httplib::Client late("127.0.0.1", port);
    late.set_connection_timeout(2s);
    EXPECT_FALSE(late.Get("/health"));

    const auto stored = upload.get();
    ASSERT_TRUE(stored) << "the upload under way was cut";
    EXPECT_EQ(stored->status, 200);
    drained.get();
    EXPECT_EQ(relay->stored_chunk_count(), 1u);
}

TEST(RelayDrain, TheProgramExitsZeroOnEitherStopSignal) {
    for (const int stop : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stop);
        RelayProgram relay({"--port", "0", "--quiet"});
        auto held = std::async(std::launch::async, [&] {
            httplib::Client client(relay.url());
            client.set_read_timeout(10s);
            return client.Get(MESSAGES + "?after=0&exclude=me&wait=30");
        });
        std::this_thread::sleep_for(300ms);
        relay.signal(stop);
        const auto poll = held.get();
        ASSERT_TRUE(poll);
        EXPECT_EQ(poll->status, 200);
        EXPECT_EQ(relay.wait_for_exit(std::chrono::seconds(15)), 0) << relay.read_stderr();
    }
}

}  // namespace
}  // namespace velorin::relay
