// SPDX-License-Identifier: Apache-2.0
// A session polling a scripted relay that answers with malformed mailboxes.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "support/event_recorder.hpp"
#include "support/recording_http_server.hpp"
#include "support/session_harness.hpp"
#include "velorin/net/http.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::CannedReply;
using testing::EventRecorder;
using testing::RecordedRequest;

class ScriptedMailbox : public ::testing::Test {
  protected:
    PairCode code_ = generate_pair_code();
    // The peer side of the handshake, done by hand.
    PrivateKey peer_key_ = create_private_key();
    std::string peer_id_ = new_client_id();
    EventRecorder events_;
    std::mutex mutex_;
    // Under mutex: the mailbox answer, whether it is served only once, whether envelope posts
    // fail.
    nlohmann::json answer_ = {{"messages", nlohmann::json::array()}};
    bool serve_once_ = false;
    bool fail_envelope_posts_ = false;
    testing::RecordingHttpServer server_{[this](const RecordedRequest& request) {
        CannedReply reply;
        std::lock_guard lock(mutex_);
        if (request.method == "GET" && request.target.find("/messages") != std::string::npos) {
            reply.body = answer_.dump();
            if (serve_once_)
                answer_ = {{"messages", nlohmann::json::array()}};
        } else if (request.method == "POST" && fail_envelope_posts_ &&
                   request.body.find("\"secure\"") != std::string::npos) {
            reply.status = 502;
            reply.body = "gateway down";
        }
        return reply;
    }};
    std::shared_ptr<SecureSession> session_ = SecureSession::create(
        server_.url(), code_, "Alice", events_.sink(), "", "", testing::fast_session_timings());

    void TearDown() override {
        EXPECT_TRUE(testing::stop_and_release(session_));
        http_close_idle_connections();  // the relay's stop waits for idle clients
    }

    // A relay that never moves past a broken message answers with it again and again.
    void serve(nlohmann::json messages, bool once = false) {
        std::lock_guard lock(mutex_);
        answer_ = {{"messages", std::move(messages)}};
        serve_once_ = once;
    }

    nlohmann::json peer_hello() const {
        return nlohmann::json::parse(make_hello(derive_pairing_key(code_), code_.session_id,
                                                peer_id_, public_key_b64(peer_key_))
                                         .dump());
    }

    std::size_t mailbox_requests() const {
        std::size_t count = 0;
        for (const RecordedRequest& request : server_.requests())
            count +=
                request.method == "GET" && request.target.find("/messages") != std::string::npos;
        return count;
    }
};

TEST_F(ScriptedMailbox, MalformedAnswersFailTheCycleAndPollingGoesOn) {
    struct Case {
        const char* what;
        nlohmann::json messages;
        std::string error;
    };
    const std::string not_object = "Relay returned a mailbox message that is not an object.";
    const std::string bad_seq = "Relay returned a message with an invalid seq.";
    const std::string bad_time = "Relay returned a message with an invalid received_at.";
    const Case cases[] = {
        {"number element", {5}, not_object},
        {"array element", {nlohmann::json::array()}, not_object},
        {"seq text", {{{"seq", "two"}, {"type", "other"}}}, bad_seq},
        {"seq true", {{{"seq", true}, {"type", "other"}}}, bad_seq},
        {"seq empty text", {{{"seq", ""}, {"type", "other"}}}, bad_seq},
        {"seq object", {{{"seq", {{"n", 1}}}, {"type", "other"}}}, bad_seq},
        {"received_at text", {{{"seq", 1}, {"received_at", "soon"}}}, bad_time},
        {"received_at true", {{{"seq", 1}, {"received_at", true}}}, bad_time},
        {"received_at array", {{{"seq", 1}, {"received_at", {1}}}}, bad_time},
    };
    session_->start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t errors_before = events_.count("error");
        serve(c.messages);
        ASSERT_TRUE(events_.wait_for_count("error", errors_before + 2, {}, 2s))
            << "an error every cycle";
        EXPECT_EQ(events_.texts("error").back(), c.error);
    }
    serve(nlohmann::json::array());
    const std::size_t polls = mailbox_requests();
    std::this_thread::sleep_for(150ms);
    EXPECT_GT(mailbox_requests(), polls);
}

TEST_F(ScriptedMailbox, SeqAndReceivedAtConvertLeniently) {
    // Each hello is the peer's; each one that passes the stale filter gives "ready".
    nlohmann::json messages = nlohmann::json::array();
    const auto with = [&](nlohmann::json seq, nlohmann::json received_at) {
        nlohmann::json hello = peer_hello();
        if (!seq.is_discarded())
            hello["seq"] = seq;
        if (!received_at.is_discarded())
            hello["received_at"] = received_at;
        messages.push_back(hello);
    };
    const nlohmann::json missing(nlohmann::json::value_t::discarded);
    session_->start();
    const double now = wall_clock_now();
    with(nullptr, missing);               // both missing or null: 0, never stale
    with("  7 ", nullptr);                // text seq
    with(9.9, std::to_string(now));       // fractional seq, text time
    with(missing, "");                    // empty time counts as 0
    with(3, 0);                           // zero time counts as 0
    with(12, now - 100.0);                // stale: ignored
    with(11, std::to_string(now - 4.0));  // inside the grace period
    serve(messages, true);
    ASSERT_TRUE(events_.wait_for_count("ready", 6, {}, 3s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events_.count("ready"), 6u);
    EXPECT_EQ(events_.count("error"), 0u);
    // The highest seq seen (12, with the fraction of 9.9 cut) is where the next poll starts.
    bool asked_after_12 = false;
    for (const RecordedRequest& request : server_.requests())
        asked_after_12 |= request.target.find("after=12") != std::string::npos;
    EXPECT_TRUE(asked_after_12);
}

// The intro is posted again every cycle until it goes through; the envelope that came before
// the keys waits behind it, with no further hello needed.
TEST_F(ScriptedMailbox, AFailedIntroIsRetriedEachCycleAndTheEarlyEnvelopesFollowIt) {
    {
        std::lock_guard lock(mutex_);
        fail_envelope_posts_ = true;
    }
    session_->start();
    nlohmann::json hello = peer_hello();
    hello["seq"] = 2;
    // An envelope that cannot open, queued because it comes before the keys.
    const nlohmann::json early = {{"type", "secure"}, {"sender", peer_id_}, {"seq", 1}};
    serve({early, hello}, true);
    const std::string failed = "Relay error 502: gateway down";
    ASSERT_TRUE(events_.wait_for_count("error", 3, testing::has_text(failed)));
    EXPECT_TRUE(session_->is_ready());
    EXPECT_EQ(events_.count("error"), events_.count("error", testing::has_text(failed)))
        << "the queued envelope waits behind the intro";

    {
        std::lock_guard lock(mutex_);
        fail_envelope_posts_ = false;
    }
    EXPECT_TRUE(events_.wait_for_text(
        "error", "Could not decrypt a peer message: Could not decrypt secure message."));
    EXPECT_EQ(events_.count("ready"), 1u);
    std::size_t intro_posts = 0;
    for (const RecordedRequest& request : server_.requests())
        intro_posts +=
            request.method == "POST" && request.body.find("\"secure\"") != std::string::npos;
    const std::size_t failures = events_.count("error", testing::has_text(failed));
    EXPECT_EQ(intro_posts, failures + 1) << "posted until one went through, then no more";
}

}  // namespace
}  // namespace velorin
