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
        {"received_at true", {{{"seq", 2}, {"received_at", true}}}, bad_time},
        {"received_at array", {{{"seq", 3}, {"received_at", {1}}}}, bad_time},
    };
    session_->start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t errors_before = events_.count("error");
        serve(c.messages);
        // A message with a usable seq is handled once however often the relay answers with
        // it; one without fails every cycle it comes back.
        ASSERT_TRUE(events_.wait_for_count("error", errors_before + 1, {}, 2s));
        EXPECT_EQ(events_.texts("error").back(), c.error);
    }
    serve(nlohmann::json::array());
    const std::size_t polls = mailbox_requests();
    std::this_thread::sleep_for(150ms);
    EXPECT_GT(mailbox_requests(), polls);
}

TEST_F(ScriptedMailbox, SeqAndReceivedAtConvertLeniently) {
    // After the peer's hello, each chat that passes the stale filter and comes after the highest
    // seq handled so far gives a "chat" event.
    session_->start();
    const SessionKeys keys =
        derive_session_keys(peer_key_, derive_pairing_key(code_), code_.session_id, peer_id_,
                            public_key_b64(peer_key_), session_->client_id, session_->public_key);
    nlohmann::json messages = nlohmann::json::array();
    const nlohmann::json missing(nlohmann::json::value_t::discarded);
    const auto with = [&](nlohmann::json message, nlohmann::json seq, nlohmann::json received_at) {
        if (!seq.is_discarded())
            message["seq"] = seq;
        if (!received_at.is_discarded())
            message["received_at"] = received_at;
        messages.push_back(message);
    };
    const auto chat = [&](const char* text) {
        return nlohmann::json::parse(
            encrypt_control(keys.control_key, code_.session_id, peer_id_,
                            {{"kind", "chat"}, {"payload", {{"text", text}}}})
                .dump());
    };
    const double now = wall_clock_now();
    with(peer_hello(), 1, missing);
    with(chat("a"), nullptr, missing);               // both missing or null: 0, never stale
    with(chat("b"), "  7 ", nullptr);                // text seq
    with(chat("c"), 9.9, std::to_string(now));       // fractional seq, text time
    with(chat("d"), missing, "");                    // empty time counts as 0
    with(chat("e"), 10, 0);                          // zero time counts as 0
    with(chat("stale"), 12, now - 100.0);            // stale: ignored
    with(chat("f"), 13, std::to_string(now - 4.0));  // inside the grace period
    with(chat("handled already"), 3, missing);       // at or below the highest seq: skipped
    serve(messages, true);
    ASSERT_TRUE(events_.wait_for_count("chat", 6, {}, 3s));
    std::this_thread::sleep_for(100ms);
    std::string texts;
    for (const auto& event : events_.matching("chat"))
        texts += event.payload.at("message").value("text", "");
    EXPECT_EQ(texts, "abcdef");
    EXPECT_EQ(events_.count("ready"), 1u);
    EXPECT_EQ(events_.count("error"), 0u);
    // The highest seq seen is where the next poll starts.
    bool asked_after_13 = false;
    for (const RecordedRequest& request : server_.requests())
        asked_after_13 |= request.target.find("after=13") != std::string::npos;
    EXPECT_TRUE(asked_after_13);
}

// The intro is posted again every cycle until it goes through; the envelopes that came before
// the keys wait behind it, with no further hello needed. One of them that does not open was
// stored before the hello: an earlier session under this code sealed it (the peer's, when it
// had paired with someone before), and it is dropped without a word.
TEST_F(ScriptedMailbox, AFailedIntroIsRetriedEachCycleAndTheEarlyEnvelopesFollowIt) {
    {
        std::lock_guard lock(mutex_);
        fail_envelope_posts_ = true;
    }
    session_->start();
    nlohmann::json hello = peer_hello();
    hello["seq"] = 3;
    const nlohmann::json leftover = {{"type", "secure"}, {"sender", peer_id_}, {"seq", 1}};
    const SessionKeys keys =
        derive_session_keys(peer_key_, derive_pairing_key(code_), code_.session_id, peer_id_,
                            public_key_b64(peer_key_), session_->client_id, session_->public_key);
    nlohmann::json early =
        nlohmann::json::parse(encrypt_control(keys.control_key, code_.session_id, peer_id_,
                                              {{"kind", "chat"}, {"payload", {{"text", "early"}}}})
                                  .dump());
    early["seq"] = 2;
    serve({leftover, early, hello}, true);
    const std::string failed = "Relay error 502: gateway down";
    ASSERT_TRUE(events_.wait_for_count("error", 3, testing::has_text(failed)));
    EXPECT_TRUE(session_->is_ready());
    EXPECT_EQ(events_.count("error"), events_.count("error", testing::has_text(failed)))
        << "the queued envelope waits behind the intro";

    {
        std::lock_guard lock(mutex_);
        fail_envelope_posts_ = false;
    }
    EXPECT_TRUE(events_.wait_for("chat", testing::has_chat_text("early")));
    EXPECT_EQ(events_.count("error"), events_.count("error", testing::has_text(failed)))
        << "the leftover is dropped quietly";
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
