// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/event_recorder.hpp"
#include "support/recording_http_server.hpp"
#include "support/relay_fixture.hpp"
#include "velorin/connect.hpp"

namespace velorin {
namespace {

using testing::CannedReply;
using testing::EventRecorder;
using testing::RecordingHttpServer;
using testing::TestRelay;

// The token search in connect() looks for "KLMNOPQR", the start of the second string here, so a
// change to this value needs the same change in that list.
const PairCode CODE{"ABCDEFGHIJ", "KLMNOPQRSTUVWXYZ234567ABCDEFGHIJ"};
// Connections to this loopback port are expected to be refused at once, so it can stand for an
// unreachable relay as well as an unreachable API service.
const char* const DEAD_URL = "http://127.0.0.1:1";
// Compared for equality with the first log event, so it must match the logged text to the letter.
const char* const FALLBACK_LOG =
    "Could not refresh saved contact access, using the existing relay token.";
const char* const INVITE_FALLBACK_LOG =
    "Could not renew the invite's relay access, using its relay token.";

// Whole seconds since the epoch, the unit that `expires_at` and timestamp_expired() work in.
std::int64_t _unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A relay that takes only the listed tokens, and an API service that answers as told.
class ConnectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Any other token, such as "expired-tok", is refused. A connection that starts from an
        // invite holding "expired-tok" therefore succeeds only if the renewed "fresh-tok" was
        // presented to the relay.
        relay_->set_token_validator([](const std::string& token, const std::string& session_id) {
            return session_id == CODE.session_id && (token == "stored-tok" || token == "fresh-tok");
        });
    }

    // A reconnect with a saved contact unless `saved_contact` is false (a new invite).
    ConnectRequest request(PairInvite invite, std::string api_url = {},
                           bool saved_contact = true) const {
        // The relay set here is the fixture's own, whatever relay the invite names. An empty
        // `api_url` selects the recording server, so a test that wants a failing API must pass an
        // address such as DEAD_URL.
        ConnectRequest request{std::move(invite), relay_.url(),
                               api_url.empty() ? api_.url() : api_url, "", "Tester"};
        request.saved_contact = saved_contact;
        request.timings.relay_timeout_seconds = 5.0;
        return request;
    }

    // Connects and checks what every attempt must hold: one outcome, no token in any text.
    std::shared_ptr<SecureSession> connect(const ConnectRequest& request) {
        // On a worker thread of its own, as the window runs it: the thread's relay connections
        // close when it ends, so the relay stops without waiting for them.
        std::shared_ptr<SecureSession> session;
        // The lambda writes the local `session` by reference, so nothing may read it before the
        // join below.
        std::thread worker([&] {
            session = connect_to_peer(request, events_.sink(),
                                      {[this](const PairInvite& invite) {
                                           std::lock_guard lock(mutex_);
                                           renewed_ = invite;
                                       },
                                       [this](const std::shared_ptr<SecureSession>& started) {
                                           std::lock_guard lock(mutex_);
                                           started_ = started;
                                           // Evaluated inside the callback, so it records whether
                                           // the session was handed over before the "connected"
                                           // event reached the recorder.
                                           started_before_connected_ =
                                               events_.count("connected") == 0;
                                       }});
        });
        worker.join();
        // These counts cover everything recorded so far, not just this attempt. A test that
        // connects more than once must replace `events_` before each further call, or the sum
        // becomes 2.
        EXPECT_EQ(events_.count("connected") + events_.count("error"), 1U);
        EXPECT_EQ(session != nullptr, events_.count("connected") == 1U);
        // After a failed attempt both pointers must be null, so a session left in `started_` by an
        // earlier success would make this fail.
        EXPECT_EQ(session, started_);
        for (const auto& event : events_.events()) {
            for (const char* token : {"stored-tok", "fresh-tok", "contact-tok", "KLMNOPQR"}) {
                EXPECT_EQ(event.payload.dump().find(token), std::string::npos) << event.type;
            }
        }
        // Callers get a session that is already stopped; the pointer serves them as a sign of
        // success, not for sending.
        if (session)
            session->stop();
        return session;
    }

    TestRelay relay_;
    RecordingHttpServer api_;
    EventRecorder events_;
    std::mutex mutex_;
    // Stays empty until the renewal callback runs, and connect() does not reset it between
    // attempts.
    std::optional<PairInvite> renewed_;
    // Holds a second reference after connect() returns. Being declared after the relay and the
    // recorder, it is released before they are destroyed.
    std::shared_ptr<SecureSession> started_;
    bool started_before_connected_ = false;
};

TEST_F(ConnectTest, WithoutContactTokenUsesTheInvitesTokenAndNoApi) {
    ASSERT_TRUE(connect(request(PairInvite{CODE, relay_.url(), "stored-tok"})));
    EXPECT_TRUE(started_before_connected_);
    // request() did supply a reachable API address, so the empty list shows that the missing
    // contact token alone keeps the service from being called.
    EXPECT_TRUE(api_.requests().empty());
    EXPECT_FALSE(renewed_);
    const long ready = events_.index_of("log", [](const testing::RecordedEvent& event) {
        return event.text().starts_with("Connected to relay as ");
    });
    // A negative index would satisfy the order check below by itself, so it is ruled out first.
    EXPECT_GE(ready, 0);
    EXPECT_LT(ready, events_.index_of("connected"));
}

TEST_F(ConnectTest, RenewalReplacesRelayAccessAndTheInvite) {
    // The fractional expiry checks the conversion to whole seconds: 1900000000.7 must end up as
    // 1900000000 in the renewed invite.
    api_.always({200, R"({"ok": true, "relay_token": "fresh-tok", "relay_url": ")" + relay_.url() +
                          R"(", "expires_at": 1900000000.7})"});
    // Each stale field can be told from its replacement: the dead relay, "expired-tok", the
    // ignored API address and the expiry 5 must all change, while the contact token and 77 must
    // survive.
    const PairInvite invite{CODE, DEAD_URL, "expired-tok", "https://ignored", "contact-tok", 5, 77};
    ConnectRequest connect_request = request(invite);
    // With the request's relay dead as well, the only working relay address is the one in the API
    // answer.
    connect_request.relay_url = DEAD_URL;
    ASSERT_TRUE(connect(connect_request));
    EXPECT_EQ(api_.last_request().body, R"({"contact_token": "contact-tok"})");
    ASSERT_TRUE(renewed_);
    EXPECT_EQ(*renewed_, (PairInvite{CODE, relay_.url(), "fresh-tok", api_.url(), "contact-tok",
                                     1900000000, 77}));
    EXPECT_LT(events_.index_of("log", testing::has_text("Saved contact access refreshed.")),
              events_.index_of("connected"));

    // The first pairing with a new invite renews its access too, without calling it a saved
    // contact's.
    events_ = EventRecorder();
    // The same answer is still served, so access is renewed again and only the log text may
    // differ.
    connect_request.saved_contact = false;
    ASSERT_TRUE(connect(connect_request));
    EXPECT_EQ(events_.count("log", testing::has_text("Saved contact access refreshed.")), 0U);
}

TEST_F(ConnectTest, RenewalKeepsTheChosenRelayWhenTheAnswerNamesNone) {
    api_.always({200, R"({"ok": true, "relay_token": "fresh-tok"})"});
    // The invite names no relay and neither does the answer, which leaves the relay set by
    // request() as the one to store.
    ASSERT_TRUE(connect(request(PairInvite{CODE, "", "expired-tok", "", "contact-tok"})));
    ASSERT_TRUE(renewed_);
    EXPECT_EQ(renewed_->relay_url, relay_.url());
    EXPECT_EQ(renewed_->expires_at, std::nullopt);
}

TEST_F(ConnectTest, FailedRenewalFallsBackWhileTheStoredTokenIsValid) {
    // Four attempts in all: both kinds of contact, each with no expiry and with one an hour ahead.
    // A missing expiry counts as still valid.
    for (const bool saved_contact : {true, false}) {
        for (const std::optional<std::int64_t> expires_at :
             {std::optional<std::int64_t>(), std::optional<std::int64_t>(_unix_now() + 3600)}) {
            events_ = EventRecorder();
            started_.reset();
            ASSERT_TRUE(connect(request(
                PairInvite{CODE, relay_.url(), "stored-tok", DEAD_URL, "contact-tok", expires_at},
                DEAD_URL, saved_contact)));
            // The fallback notice has to be the very first log line, ahead of the one about
            // reaching the relay.
            EXPECT_EQ(events_.texts("log").front(),
                      saved_contact ? FALLBACK_LOG : INVITE_FALLBACK_LOG);
            EXPECT_FALSE(renewed_);
        }
    }
}

TEST_F(ConnectTest, FailedRenewalWithExpiringTokenEndsInOneError) {
    // Three ways for a renewal to fail: a refusal with its own text, a success without a token,
    // and an HTTP error status. Each has to surface as exactly the message beside it.
    const struct {
        CannedReply reply;
        std::string message;
    } cases[] = {
        {{200, R"({"ok": false, "error": "Contact token expired."})"}, "Contact token expired."},
        {{200, R"({"ok": true, "relay_url": "http://elsewhere"})"},
         "The API service did not return a relay token."},
        {{503, "down"}, "API service error 503: down"},
    };
    for (const auto& c : cases) {
        // Both values count as expired: 30 seconds ahead lies within the 60-second grace, and the
        // other is already past. The relay would still accept "stored-tok", so the failure comes
        // from the expiry and not from the relay.
        for (const std::int64_t expires_at : {_unix_now() + 30, _unix_now() - 100}) {
            events_ = EventRecorder();
            api_.always(c.reply);
            EXPECT_FALSE(connect(request(
                PairInvite{CODE, relay_.url(), "stored-tok", "", "contact-tok", expires_at})));
            EXPECT_EQ(events_.texts("error"), std::vector<std::string>{c.message});
            EXPECT_EQ(events_.count("log"), 0U);
        }
    }
    EXPECT_FALSE(renewed_);
}

TEST_F(ConnectTest, RelayRefusalIsTheErrorText) {
    // Without a contact token there is no renewal step, so the relay's own 401 is what must reach
    // the error text.
    EXPECT_FALSE(connect(request(PairInvite{CODE, relay_.url(), "wrong-token"})));
    const std::vector<std::string> errors = events_.texts("error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors[0].find("401"), std::string::npos) << errors[0];

    // connect() expects one outcome in the recorder, so the first error has to be cleared before
    // the second attempt.
    events_ = EventRecorder();
    ConnectRequest dead = request(PairInvite{CODE});
    dead.relay_url = DEAD_URL;
    EXPECT_FALSE(connect(dead));
    EXPECT_NE(events_.texts("error").at(0).find(DEAD_URL), std::string::npos);
}

TEST(TimestampExpired, CountsTheGraceMinute) {
    const std::int64_t now = _unix_now();
    EXPECT_FALSE(timestamp_expired(std::nullopt));
    EXPECT_TRUE(timestamp_expired(now - 10));
    // The default grace includes its edge: exactly 60 seconds ahead is already expired. A clock
    // tick between the two readings only moves it further into the expired range, while 120 leaves
    // a minute to spare.
    EXPECT_TRUE(timestamp_expired(now + 60));
    EXPECT_FALSE(timestamp_expired(now + 120));
    EXPECT_FALSE(timestamp_expired(now + 5, 0));
    // Zero is an ordinary timestamp long past, unlike std::nullopt, which means that there is no
    // expiry.
    EXPECT_TRUE(timestamp_expired(0));
}

}  // namespace
}  // namespace velorin
