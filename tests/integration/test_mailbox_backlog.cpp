// SPDX-License-Identifier: Apache-2.0
// A mailbox that holds more than one answer can carry: the backlog that earlier sessions of a
// saved contact left under the same session ID, read from a relay that sends it whole (and so
// beyond the client's cap) or one that sends it a page at a time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/event_recorder.hpp"
#include "support/recording_http_server.hpp"
#include "support/relay_fixture.hpp"
#include "support/scripted_peer.hpp"
#include "support/session_harness.hpp"
#include "velorin/net/http.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::RecordedEvent;

// An envelope of an earlier session, near the relay's largest message.
nlohmann::ordered_json old_envelope() {
    return {{"type", "secure"},
            {"version", 1},
            {"sender", "OLDPEER2"},
            {"nonce", "AAAAAAAAAAAAAAAA"},
            {"ciphertext", std::string(60'000, 'A')}};
}

// Messages of this many bytes in all that earlier sessions left, dated a minute back.
void leave_backlog(testing::TestRelay& relay, const std::string& session_id, std::size_t bytes) {
    const RelayClient poster(relay.url(), 20.0);
    const std::size_t each = old_envelope().dump().size();
    relay->set_clock_offset(std::chrono::seconds(-60));
    for (std::size_t left = 0; left < bytes; left += each)
        poster.post_message(session_id, old_envelope());
    relay->set_clock_offset(std::chrono::seconds(0));
}

// With this long a wait after each answer, the session reaches the end of a backlog of more than
// one answer within PATIENCE only by asking again at once after each full one.
SessionTimings slow_polling() {
    SessionTimings timings = testing::fast_session_timings();
    timings.poll_success_wait_seconds = 600.0;
    return timings;
}
constexpr auto PATIENCE = 120s;  // sanitizer builds on a busy machine need a good part of it

class SessionBacklog : public ::testing::Test {
  protected:
    PairCode code_ = generate_pair_code();
    EventRecorder alice_events_, bob_events_;
    std::shared_ptr<SecureSession> alice_, bob_;

    void TearDown() override { EXPECT_TRUE(testing::stop_and_release_all({&alice_, &bob_})); }
};

TEST_F(SessionBacklog, TwoSessionsPairAndChatPastABacklogBeyondTheClientsCap) {
    testing::TestRelay relay;
    leave_backlog(relay, code_.session_id, RelayClient::MAX_JSON_RESPONSE_BYTES + 2 * 1024 * 1024);
    alice_ = SecureSession::create(relay.url(), code_, "Alice", alice_events_.sink(), "", "",
                                   testing::fast_session_timings());
    bob_ = SecureSession::create(relay.url(), code_, "Bob", bob_events_.sink(), "", "",
                                 testing::fast_session_timings());
    alice_->start();
    bob_->start();
    ASSERT_TRUE(alice_events_.wait_for("peer", {}, PATIENCE));
    ASSERT_TRUE(bob_events_.wait_for("peer", {}, PATIENCE));
    EXPECT_EQ(alice_->keys()->fingerprint, bob_->keys()->fingerprint);
    bob_->send_chat("found you");
    alice_->send_chat("me too");
    EXPECT_TRUE(alice_events_.wait_for("chat", testing::has_chat_text("found you"), 30s));
    EXPECT_TRUE(bob_events_.wait_for("chat", testing::has_chat_text("me too"), 30s));
    EXPECT_EQ(alice_events_.count("error"), 0u);
    EXPECT_EQ(bob_events_.count("error"), 0u);
}

// The relay sends the whole backlog: the first answer is cut at the cap before the peer's hello.
TEST_F(SessionBacklog, AnAnswerCutAtTheCapIsFollowedAtOnce) {
    testing::TestRelay relay;
    leave_backlog(relay, code_.session_id, RelayClient::MAX_JSON_RESPONSE_BYTES + 2 * 1024 * 1024);
    testing::ScriptedPeer peer(relay.url(), code_);
    peer.post_hello();
    alice_ = SecureSession::create(relay.url(), code_, "Alice", alice_events_.sink(), "", "",
                                   slow_polling());
    alice_->start();
    EXPECT_TRUE(alice_events_.wait_for("ready", {}, PATIENCE));
    EXPECT_EQ(alice_events_.count("error"), 0u);
}

// A relay that answers with the lowest-numbered messages up to a byte budget, as a relay may.
class PagingRelay {
  public:
    static constexpr std::size_t BUDGET = 1024 * 1024;

    explicit PagingRelay(std::vector<std::string> messages) : messages_(std::move(messages)) {}

    std::string url() const { return server_.url(); }

    // The `after` of every mailbox request so far.
    std::vector<std::int64_t> polls() const {
        std::vector<std::int64_t> afters;
        for (const testing::RecordedRequest& request : server_.requests()) {
            if (request.method == "GET" && request.target.find("/messages") != std::string::npos)
                afters.push_back(_after_of(request.target));
        }
        return afters;
    }

  private:
    static std::int64_t _after_of(const std::string& target) {
        const std::size_t at = target.find("after=");
        return at == std::string::npos ? 0 : std::stoll(target.substr(at + 6));
    }

    testing::CannedReply _answer(const testing::RecordedRequest& request) const {
        testing::CannedReply reply;
        if (request.method != "GET" || request.target.find("/messages") == std::string::npos)
            return reply;
        std::string page;
        for (std::size_t seq = static_cast<std::size_t>(_after_of(request.target)) + 1;
             seq <= messages_.size(); ++seq) {
            const std::string& message = messages_[seq - 1];
            if (!page.empty() && page.size() + message.size() > BUDGET)
                break;
            page += (page.empty() ? "" : ",") + message;
        }
        reply.body = R"({"messages": [)" + page + "]}";
        return reply;
    }

    const std::vector<std::string> messages_;  // seq n is messages_[n - 1]
    testing::RecordingHttpServer server_{
        [this](const testing::RecordedRequest& request) { return _answer(request); }};
};

// Messages with their seq added as a relay adds it, without received_at (never stale).
std::vector<std::string> numbered(const std::vector<nlohmann::json>& messages) {
    std::vector<std::string> texts;
    for (nlohmann::json message : messages) {
        message["seq"] = texts.size() + 1;
        texts.push_back(message.dump());
    }
    return texts;
}

TEST_F(SessionBacklog, FullPagesOfAPagingRelayAreFollowedAtOnce) {
    testing::ScriptedPeer peer("http://127.0.0.1:1", code_);  // only builds the hello
    std::vector<nlohmann::json> mailbox;
    for (int i = 0; i < 100; ++i)  // about six pages
        mailbox.push_back(nlohmann::json::parse(old_envelope().dump()));
    mailbox.push_back(nlohmann::json::parse(
        make_hello(peer.pairing_key, code_.session_id, peer.client_id, peer.public_key).dump()));
    PagingRelay relay(numbered(mailbox));
    alice_ = SecureSession::create(relay.url(), code_, "Alice", alice_events_.sink(), "", "",
                                   slow_polling());
    alice_->start();
    EXPECT_TRUE(alice_events_.wait_for("ready", {}, PATIENCE));
    const std::vector<std::int64_t> polls = relay.polls();
    ASSERT_GE(polls.size(), 6u);
    for (std::size_t i = 1; i < polls.size(); ++i)
        EXPECT_GT(polls[i], polls[i - 1]) << "each page asked for after the last one read";
}

}  // namespace
}  // namespace velorin
