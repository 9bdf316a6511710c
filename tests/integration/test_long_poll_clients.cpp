// SPDX-License-Identifier: Apache-2.0
// Sessions ask a relay to hold their polls and chunk downloads only when it advertises that it
// does, and a held poll brings a message as soon as it is posted; they keep several chunk
// requests of a transfer going at once only when the relay advertises that it welcomes them.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/event_recorder.hpp"
#include "support/recording_http_server.hpp"
#include "support/relay_fixture.hpp"
#include "support/scripted_peer.hpp"
#include "support/session_harness.hpp"
#include "support/transfer_pair.hpp"
#include "velorin/net/http.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::RecordedEvent;
using testing::RecordedRequest;

bool is_mailbox_poll(const RecordedRequest& request) {
    return request.method == "GET" && request.target.find("/messages?") != std::string::npos;
}

// Against a relay that answers every poll with an empty mailbox: the polls carry a wait exactly
// when /health lists the feature.
TEST(LongPollClients, PollsAskToWaitOnlyWhenTheRelayAdvertisesIt) {
    struct Case {
        std::string health;
        bool waits;
    };
    const std::vector<Case> cases = {
        {R"({"ok": true, "features": ["wait"]})", true},
        {R"({"ok": true, "features": ["other", "wait"]})", true},
        {R"({"ok": true})", false},  // a relay that knows nothing of it
        {R"({"ok": true, "features": ["other"]})", false},
        {R"({"ok": true, "features": "wait"})", false},
        {R"([])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.health);
        testing::RecordingHttpServer server([&c](const RecordedRequest& request) {
            testing::CannedReply reply;
            if (request.target == "/health") {
                reply.body = c.health;
            } else if (is_mailbox_poll(request)) {
                reply.body = R"({"messages": []})";
            }
            return reply;
        });
        EventRecorder events;
        SessionTimings timings = testing::fast_session_timings();
        timings.poll_hold_seconds = 0.5;
        auto session = SecureSession::create(server.url(), generate_pair_code(), "Alice",
                                             events.sink(), "", "", timings);
        session->start();
        const auto polls = [&server] {
            std::vector<std::string> targets;
            for (const RecordedRequest& request : server.requests()) {
                if (is_mailbox_poll(request)) {
                    targets.push_back(request.target);
                }
            }
            return targets;
        };
        EXPECT_TRUE(testing::eventually([&] { return polls().size() >= 3; }));
        EXPECT_TRUE(testing::stop_and_release(session));
        http_close_idle_connections();
        for (const std::string& target : polls()) {
            EXPECT_EQ(target.find("&wait=") != std::string::npos, c.waits) << target;
        }
    }
}

// With the ordinary pause between polls far beyond the test's patience, a chat can only arrive
// through a held poll that the peer's post woke.
TEST(LongPollClients, AHeldPollBringsThePeersMessageWhenItIsPosted) {
    testing::TestRelay relay;
    const PairCode code = generate_pair_code();
    EventRecorder events;
    SessionTimings timings = testing::fast_session_timings();
    timings.poll_success_wait_seconds = 600.0;
    timings.poll_hold_seconds = 25.0;
    testing::ScriptedPeer peer{relay.url(), code};
    auto session = testing::start_paired_with(peer, relay.url(), "Alice", events, timings);
    ASSERT_TRUE(session);
    for (const std::string text : {"first", "second"}) {
        peer.post_secure("chat", {{"text", text}});
        EXPECT_TRUE(events.wait_for(
            "chat",
            [&](const RecordedEvent& e) {
                return e.payload.at("message").value("text", "") == text;
            },
            15s))
            << text;
    }
    EXPECT_TRUE(testing::stop_and_release(session));
    http_close_idle_connections();
}

// Whole transfers in both modes through relays with and without each feature (without either,
// as any relay that knows nothing of them).
TEST(LongPollClients, TransfersArriveIntactWithAndWithoutTheRelaysFeatures) {
    for (const auto& [long_polling, chunk_pipeline] : std::vector<std::pair<bool, bool>>{
             {true, true}, {true, false}, {false, true}, {false, false}}) {
        for (const bool streaming : {true, false}) {
            SCOPED_TRACE(std::string(long_polling ? "long polling" : "no long polling") +
                         (chunk_pipeline ? ", chunk pipeline" : ", no chunk pipeline") +
                         (streaming ? ", streaming" : ", legacy"));
            relay::ServerOptions options = testing::test_relay_options();
            options.long_polling = long_polling;
            options.chunk_pipeline = chunk_pipeline;
            SessionTimings timings = testing::fast_session_timings();
            timings.poll_hold_seconds = 0.5;
            timings.chunk_hold_seconds = 2.0;
            testing::TransferPair pair(streaming, timings, options);
            const auto path = pair.outbox() / "data.bin";
            testing::write_pattern_file(path, 3 * testing::MiB + 77);
            const nlohmann::json offer = pair.send_and_wait_for_offer(path);
            const std::string file_id = offer.at("file_id").get<std::string>();
            pair.receiver->download_offer(offer, pair.inbox());
            EXPECT_EQ(pair.wait_for_download_outcome(file_id).type, "received");
            EXPECT_EQ(testing::file_sha256(pair.inbox() / "data.bin"), testing::file_sha256(path));
        }
    }
}

// Every chunk request is slowed, so that requests made at once overlap at the relay, which
// counts the most it served at once per method: uploads (POST) and downloads (GET) go one at a
// time unless the relay welcomes several, then up to the depth; the receiver's deletes always go
// one at a time, in order.
TEST(LongPollClients, ChunkRequestsGoOneAtATimeUnlessTheRelayWelcomesSeveral) {
    for (const bool chunk_pipeline : {false, true}) {
        for (const bool streaming : {true, false}) {
            SCOPED_TRACE(std::string(chunk_pipeline ? "chunk pipeline" : "no chunk pipeline") +
                         (streaming ? ", streaming" : ", legacy"));
            relay::ServerOptions options = testing::test_relay_options();
            options.chunk_pipeline = chunk_pipeline;
            SessionTimings timings = testing::fast_session_timings();
            timings.chunk_pipeline_depth = 3;
            testing::TransferPair pair(streaming, timings, options);
            pair.relay->add_fault({"POST", "/chunks/", 0, 100ms, -1});
            pair.relay->add_fault({"GET", "/chunks/", 0, 100ms, -1});
            pair.relay->add_fault({"DELETE", "/chunks/", 0, 50ms, -1});
            const auto path = pair.outbox() / "data.bin";
            testing::write_pattern_file(path, 8 * testing::MiB);
            const nlohmann::json offer = pair.send_and_wait_for_offer(path);
            pair.receiver->download_offer(offer, pair.inbox());
            ASSERT_EQ(pair.wait_for_download_outcome(offer.at("file_id").get<std::string>()).type,
                      "received");
            EXPECT_EQ(testing::file_sha256(pair.inbox() / "data.bin"), testing::file_sha256(path));
            for (const std::string method : {"POST", "GET"}) {
                const std::size_t most = pair.relay->most_chunk_requests_at_once(method);
                if (chunk_pipeline) {
                    EXPECT_GE(most, 2u) << method;
                    EXPECT_LE(most, 3u) << method;
                } else {
                    EXPECT_EQ(most, 1u) << method;
                }
            }
            // A download's deletes go several at once too, up to twice its depth (each is
            // followed by its acknowledgement on the same thread).
            const std::size_t deletes = pair.relay->most_chunk_requests_at_once("DELETE");
            if (chunk_pipeline) {
                EXPECT_GE(deletes, 2u);
                EXPECT_LE(deletes, 6u);
            } else {
                EXPECT_EQ(deletes, 1u);
            }
        }
    }
}

}  // namespace
}  // namespace velorin
