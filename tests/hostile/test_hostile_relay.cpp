// SPDX-License-Identifier: Apache-2.0
// A relay that works against its users: it reflects their own envelopes, swaps and cuts sealed
// chunks, sends endless, giant or trickling answers, floods the mailbox and redirects elsewhere.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/error_text.hpp"
#include "support/event_recorder.hpp"
#include "support/hostile_server.hpp"
#include "support/recording_http_server.hpp"
#include "support/relay_fixture.hpp"
#include "support/scripted_peer.hpp"
#include "support/session_harness.hpp"
#include "support/transfer_pair.hpp"
#include "velorin/common/errors.hpp"
#include "velorin/net/http.hpp"
#include "velorin/net/relay_client.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::HostileConnection;
using testing::HostileServer;
using testing::http_head;
using testing::MiB;
using testing::RecordedEvent;
namespace fs = std::filesystem;
const std::string SID = "ABCDEFGH23";
const std::string FID = "AAAAAAAAAAAAAAAAAAAAAA";

const auto error_of = testing::error_text_of<RelayError>;

// ---- Answers no honest relay gives ----------------------------------------------------------

// Closes the kept connections so that each case meets a fresh server.
class HostileAnswer : public ::testing::Test {
  protected:
    ~HostileAnswer() override { http_close_idle_connections(); }
};

// The largest limit tested is 16 MiB plus 8 MiB of slack, so a client that read all 64 MiB would
// fail the byte check instead of passing unnoticed.
constexpr std::uint64_t SCRIPT_BUDGET = 64 * MiB;  // "endless" ends here if nobody hangs up
// Must stay 65536, because the chunked script writes this size by hand as hexadecimal 10000.
constexpr std::size_t BLOCK = 64 * 1024;

void endless_chunked_body(HostileConnection& connection) {
    if (!connection.send(
            http_head(200, {"Content-Type: application/json", "Transfer-Encoding: chunked"})))
        return;
    // One HTTP chunk: its size in hexadecimal, the data and a line end. The closing chunk of size
    // 0 is never sent, so the body has no proper end. The brackets only open arrays, so it never
    // holds a whole message that could be used.
    const std::string block = "10000\r\n" + std::string(BLOCK, '[') + "\r\n";
    for (std::uint64_t sent = 0; sent < SCRIPT_BUDGET; sent += BLOCK) {
        if (!connection.send(block))
            return;
    }
}

// Announces 1 GiB but sends at most 64 MiB of it. A client can refuse by the announced length
// alone or read on until its own limit stops it.
void gigabyte_body(HostileConnection& connection) {
    if (!connection.send(http_head(
            200, {"Content-Type: application/octet-stream", "Content-Length: 1073741824"})))
        return;
    const std::string block(BLOCK, 'g');
    for (std::uint64_t sent = 0; sent < SCRIPT_BUDGET; sent += BLOCK) {
        if (!connection.send(block))
            return;
    }
}

// The blank line that closes the headers never comes, so the client does not reach a body and a
// limit on the body cannot help. Each padding line is 1009 bytes long.
void endless_headers(HostileConnection& connection) {
    if (!connection.send("HTTP/1.1 200 OK\r\n"))
        return;
    const std::string line = "X-Pad: " + std::string(1000, 'h') + "\r\n";
    for (std::uint64_t sent = 0; sent < SCRIPT_BUDGET; sent += line.size()) {
        if (!connection.send(line))
            return;
    }
}

struct BodyCase {
    const char* name;
    void (*script)(HostileConnection&);
    bool chunk;           // download_chunk, else a JSON request (get_messages)
    const char* message;  // nullptr: "Could not reach relay at {url}: ..."
    // Zero where the client must refuse by the announced length, before it takes any of the body.
    std::uint64_t cap;    // bytes the client may have taken before it gave up
};

class EndlessBody : public HostileAnswer, public ::testing::WithParamInterface<BodyCase> {};

// The client hangs up near its cap, with a clear error, whatever the server would go on sending.
TEST_P(EndlessBody, IsCutOffNearTheCap) {
    HostileServer server(GetParam().script);
    const RelayClient client(server.url(), 5.0);
    const std::string message = error_of([&] {
        if (GetParam().chunk) {
            client.download_chunk(SID, FID, 0, true);
        } else {
            client.get_messages(SID);
        }
    });
    if (GetParam().message != nullptr) {
        EXPECT_EQ(message, GetParam().message);
    } else {
        EXPECT_TRUE(message.starts_with("Could not reach relay at " + server.url() + ": "))
            << message;
    }
    http_close_idle_connections();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!server.client_hung_up() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(server.client_hung_up());
    // Kernel buffers on both ends may hold a few MiB the client never read.
    EXPECT_LT(server.bytes_sent(), GetParam().cap + 8 * MiB);
}

constexpr const char* CHUNK_CAP = "Relay returned a response larger than 1048604 bytes.";
constexpr const char* JSON_CAP = "Relay returned a response larger than 16777216 bytes.";

// The gigabyte script is met in two ways: a chunk is refused by its announced length, hence the
// cap of 0, while a JSON answer is read up to 16 MiB. Endless headers fail in the transport
// instead, so both calls expect the message about an unreachable relay.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndlessBody,
    ::testing::Values(BodyCase{"ChunkEndless", endless_chunked_body, true, CHUNK_CAP,
                               RelayClient::MAX_CHUNK_RESPONSE_BYTES},
                      BodyCase{"ChunkGigabyte", gigabyte_body, true, CHUNK_CAP, 0},
                      BodyCase{"ChunkEndlessHeaders", endless_headers, true, nullptr, MiB},
                      BodyCase{"JsonEndless", endless_chunked_body, false, JSON_CAP,
                               RelayClient::MAX_JSON_RESPONSE_BYTES},
                      // Read up to the cap whatever length it announces: a relay may send
                      // a whole backlog longer than that, and its first messages are used.
                      BodyCase{"JsonGigabyte", gigabyte_body, false, JSON_CAP,
                               RelayClient::MAX_JSON_RESPONSE_BYTES},
                      BodyCase{"JsonEndlessHeaders", endless_headers, false, nullptr, MiB}),
    [](const auto& info) { return std::string(info.param.name); });

// Slow-loris: bytes trickle in just often enough that no single wait runs out.
void trickled_body(HostileConnection& connection) {
    // 75 pauses of 200 ms make 15 seconds and 75 bytes at most, far short of the 1000 announced,
    // so the body never completes and the client must decide to leave.
    if (!connection.send(
            http_head(200, {"Content-Type: application/octet-stream", "Content-Length: 1000"})))
        return;
    for (int i = 0; i < 75 && connection.pause(200ms); ++i) {
        if (!connection.send("x"))
            return;
    }
}

// The header line gets no line end, so the client is held up in the headers and never comes to a
// body.
void trickled_headers(HostileConnection& connection) {
    if (!connection.send("HTTP/1.1 200 OK\r\nX-Slow: "))
        return;
    for (int i = 0; i < 75 && connection.pause(200ms); ++i) {
        if (!connection.send("s"))
            return;
    }
}

// Slow but moving: 32 KiB per second for three seconds, longer than the client's time-out.
void slow_but_steady_body(HostileConnection& connection) {
    // Twelve blocks of 8192 bytes are exactly the 98304 announced, which is also the size the test
    // expects back, so these numbers change together. Twelve pauses of 250 ms make the three
    // seconds.
    if (!connection.send(
            http_head(200, {"Content-Type: application/octet-stream", "Content-Length: 98304"})))
        return;
    for (int i = 0; i < 12; ++i) {
        if (!connection.send(std::string(8192, 'm')) || !connection.pause(250ms))
            return;
    }
}

struct TrickleCase {
    const char* name;
    void (*script)(HostileConnection&);
    bool completes;
};

class Trickle : public HostileAnswer, public ::testing::WithParamInterface<TrickleCase> {};

TEST_P(Trickle, EndsUnlessTheDataKeepsMoving) {
    HostileServer server(GetParam().script);
    const RelayClient client(server.url(), 1.0);
    if (GetParam().completes) {
        EXPECT_EQ(client.download_chunk(SID, FID, 0, true).size(), 98304u);
        return;
    }
    const std::string message = error_of([&] { client.download_chunk(SID, FID, 0, true); });
    EXPECT_TRUE(message.starts_with("Could not reach relay at " + server.url() + ": ")) << message;
    http_close_idle_connections();
    // The script trickles for 15 seconds; the client must have left long before it ran out.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!server.client_hung_up() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(server.client_hung_up()) << "sent " << server.bytes_sent() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Cases, Trickle,
                         ::testing::Values(TrickleCase{"Body", trickled_body, false},
                                           TrickleCase{"Headers", trickled_headers, false},
                                           TrickleCase{"SlowButSteady", slow_but_steady_body,
                                                       true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A redirect is an error status, never followed, whatever scheme it points to.
TEST_F(HostileAnswer, RedirectsAreErrorsAndNeverFollowed) {
    testing::RecordingHttpServer elsewhere;
    const struct {
        int status;
        std::string location;
    } cases[] = {
        {301, elsewhere.url() + "/health"},
        {302, "file:///etc/passwd"},
        {303, "ftp://127.0.0.1/chunk"},
        {307, "gopher://127.0.0.1/"},
        {308, "https://127.0.0.1:1/v1/sessions"},
        {302, "//127.0.0.1:" + elsewhere.url().substr(elsewhere.url().rfind(':') + 1) + "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        HostileServer server([&](HostileConnection& connection) {
            connection.send(http_head(c.status, {"Location: " + c.location, "Content-Length: 5",
                                                 "Content-Type: text/plain"}) +
                            "moved");
        });
        const RelayClient client(server.url(), 5.0);
        const std::string expected = "Relay error " + std::to_string(c.status) + ": moved";
        EXPECT_EQ(error_of([&] { client.health(); }), expected);
        EXPECT_EQ(error_of([&] { client.download_chunk(SID, FID, 0, true); }), expected);
        http_close_idle_connections();
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

// ---- A mailbox answer of 100,000 messages ---------------------------------------------------

class MailboxFlood : public ::testing::Test {
  protected:
    testing::EventRecorder events_;
    std::mutex mutex_;
    std::string flood_;  // under mutex: served once, then an empty mailbox
    testing::RecordingHttpServer server_{[this](const testing::RecordedRequest& request) {
        testing::CannedReply reply;
        if (request.method == "GET" && request.target.find("/messages") != std::string::npos) {
            std::lock_guard lock(mutex_);
            reply.body = flood_.empty() ? R"({"messages": []})" : std::move(flood_);
            flood_.clear();
        }
        return reply;
    }};
    std::shared_ptr<SecureSession> session_ =
        SecureSession::create(server_.url(), generate_pair_code(), "Alice", events_.sink(), "", "",
                              testing::fast_session_timings());

    void TearDown() override {
        EXPECT_TRUE(testing::stop_and_release(session_));
        http_close_idle_connections();
    }

    void serve_once(const std::function<std::string(int seq)>& message) {
        std::string body = R"({"messages": [)";
        for (int seq = 1; seq <= 100000; ++seq) {
            if (seq > 1)
                body += ',';
            body += message(seq);
        }
        std::lock_guard lock(mutex_);
        flood_ = body + "]}";
    }

    std::vector<std::string> mailbox_polls() const {
        std::vector<std::string> targets;
        for (const testing::RecordedRequest& request : server_.requests()) {
            if (request.method == "GET" && request.target.find("/messages") != std::string::npos)
                targets.push_back(request.target);
        }
        return targets;
    }

    bool wait_for_poll(const std::string& query, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            for (const std::string& target : mailbox_polls()) {
                if (target.find(query) != std::string::npos)
                    return true;
            }
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
};

TEST_F(MailboxFlood, WithinTheCapEveryMessageIsHandled) {
    serve_once([](int seq) { return R"({"seq": )" + std::to_string(seq) + R"(, "type": "x"})"; });
    session_->start();
    EXPECT_TRUE(wait_for_poll("after=100000", 30s));
    EXPECT_EQ(events_.count("error"), 0u);
}

// A relay that sends the whole backlog at once: the session reads the answer up to the cap,
// handles the whole messages there and asks again after the last of them.
TEST_F(MailboxFlood, BeyondTheCapTheWholeMessagesBeforeItAreHandledAndPollingGoesOnAfterThem) {
    const std::string filler(200, 'A');
    const auto message = [&](int seq) {
        return R"({"seq": )" + std::to_string(seq) +
               R"(, "type": "secure", "sender": "ABCDEFGH", "nonce": "AAAAAAAAAAAAAAAA", )"
               R"("ciphertext": ")" +
               filler + R"("})";
    };
    serve_once(message);
    std::size_t end = std::string(R"({"messages": [)").size();
    int whole = 0;
    for (int seq = 1;; ++seq) {
        end += (seq > 1 ? 1 : 0) + message(seq).size();
        if (end > RelayClient::MAX_JSON_RESPONSE_BYTES)
            break;
        whole = seq;
    }
    session_->start();
    EXPECT_TRUE(wait_for_poll("after=" + std::to_string(whole) + "&", 20s));
    EXPECT_EQ(events_.count("error"), 0u);
}

// A message nested far deeper than any real one: the answer is refused as invalid JSON instead
// of recursing until the stack runs out, and polling goes on.
TEST_F(MailboxFlood, DeeplyNestedMessageIsRefusedNotRecursedInto) {
    {
        std::lock_guard lock(mutex_);
        flood_ = R"({"messages": [{"seq": 1, "type": )" + std::string(200000, '[') +
                 std::string(200000, ']') + "}]}";
    }
    session_->start();
    ASSERT_TRUE(events_.wait_for_text("error", "Relay returned invalid JSON.", 20s));
    EXPECT_TRUE(wait_for_poll("after=0&", 5s));
}

// ---- Answers far beyond the cap, and padded ones -----------------------------------------------

// The figure of this process in /proc/self/status ("VmHWM", "VmRSS"), in KiB.
long status_kib(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0)
            return std::atol(line.c_str() + name.size() + 1);
    }
    return -1;
}

// A relay that answers the first poll with 50 MiB of tiny messages (a few hundred thousand of
// them) and every later one with an empty mailbox, noting the highest `after` it was asked for.
// It makes the answer as it sends it, so its own memory stays small.
class BacklogRelay {
  public:
    static constexpr std::uint64_t ANSWER_BYTES = 50 * MiB;

    std::string url() const { return server_.url(); }
    std::int64_t highest_after() const { return highest_after_.load(); }

  private:
    static void _script(HostileConnection& connection, std::atomic<std::int64_t>& highest) {
        const std::string& head = connection.request_head();
        const std::size_t after = head.find("after=");
        if (head.rfind("GET ", 0) != 0 || after == std::string::npos) {
            connection.send(
                http_head(200, {"Content-Type: application/json", "Content-Length: 2"}) + "{}");
            return;
        }
        const std::int64_t asked = std::atoll(head.c_str() + after + 6);
        if (asked > 0) {
            highest = std::max(highest.load(), asked);
            const std::string empty = R"({"messages": []})";
            connection.send(http_head(200, {"Content-Type: application/json",
                                            "Content-Length: " + std::to_string(empty.size())}) +
                            empty);
            return;
        }
        connection.widen_send_buffer();
        if (!connection.send(
                http_head(200, {"Content-Type: application/json", "Connection: close"}) +
                R"({"messages": [)"))
            return;
        std::string block;
        std::uint64_t sent = 0;
        for (std::int64_t seq = 1; sent < ANSWER_BYTES; ++seq) {
            block += (seq > 1 ? "," : "") + std::string(R"({"seq":)") + std::to_string(seq) +
                     R"(,"type":"x"})";
            if (block.size() >= 64 * 1024) {
                if (!connection.send(block))
                    return;
                sent += block.size();
                block.clear();
            }
        }
        connection.send(block + "]}");
    }

    std::atomic<std::int64_t> highest_after_{0};
    HostileServer server_{[this](HostileConnection& c) { _script(c, highest_after_); }};
};

// Each message is handled as it is read: an answer of a few hundred thousand messages never
// stands in memory as parsed values, so its reading costs about the capped answer itself.
TEST(HostileAnswerMemory, AFiftyMegabyteAnswerOfTinyMessagesIsReadInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own memory would be counted";
#endif
    const std::string failure = testing::run_in_child([]() -> std::string {
        BacklogRelay relay;
        testing::EventRecorder events;
        std::shared_ptr<SecureSession> session =
            SecureSession::create(relay.url(), generate_pair_code(), "Alice", events.sink(), "", "",
                                  testing::fast_session_timings());
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
        const long start = status_kib("VmRSS");
        const long reset_peak = status_kib("VmHWM");
        if (start <= 0 || reset_peak > start + 1024)
            return std::string(testing::SKIPPED_IN_CHILD) + "the peak memory cannot be reset";
        session->start();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (relay.highest_after() < 100000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        const long grown = status_kib("VmHWM") - start;
        testing::stop_and_release(session);
        if (relay.highest_after() < 100000)
            return "the session did not read the answer (after=" +
                   std::to_string(relay.highest_after()) + ")";
        // The answer is read up to MAX_JSON_RESPONSE_BYTES (16 MiB); parsed whole, those tiny
        // messages alone would take several times as much.
        if (grown > 40 * 1024)
            return "reading the answer took " + std::to_string(grown / 1024) + " MiB";
        return "";
    });
    if (failure.starts_with(testing::SKIPPED_IN_CHILD))
        GTEST_SKIP() << failure;
    EXPECT_EQ(failure, "");
}

// An answer padded long with no message in it brings nothing: the next poll waits the ordinary
// pause, as after any empty answer, instead of following at once.
TEST(HostileAnswerMemory, PaddedEmptyAnswersArePolledAtTheOrdinaryPace) {
    std::atomic<int> polls{0};
    const std::string padded =
        R"({"messages": [], "pad": ")" + std::string(300 * 1024, 'p') + R"("})";
    HostileServer server([&](HostileConnection& connection) {
        const bool poll = connection.request_head().find("/messages?") != std::string::npos &&
                          connection.request_head().rfind("GET ", 0) == 0;
        polls += poll ? 1 : 0;
        const std::string body = poll ? padded : "{}";
        connection.send(http_head(200, {"Content-Type: application/json",
                                        "Content-Length: " + std::to_string(body.size())}) +
                        body);
    });
    SessionTimings timings = testing::fast_session_timings();
    timings.poll_success_wait_seconds = 0.2;
    testing::EventRecorder events;
    std::shared_ptr<SecureSession> session = SecureSession::create(
        server.url(), generate_pair_code(), "Alice", events.sink(), "", "", timings);
    session->start();
    std::this_thread::sleep_for(2s);
    const int counted = polls.load();
    EXPECT_TRUE(testing::stop_and_release(session));
    http_close_idle_connections();
    // About one poll per pause (ten in two seconds); a page counted as full would be polled
    // again at once, hundreds of times.
    EXPECT_LE(counted, 20) << counted << " polls in 2 s";
    EXPECT_GE(counted, 3);
}

// ---- Own envelopes reflected ----------------------------------------------------------------

enum class Sender { own, peer, stranger };

struct ReflectCase {
    const char* name;
    const char* kind;  // "hello", or the kind of one of the session's own envelopes
    Sender sender;
    const char* error;  // "" when it must pass without a word
};

class Reflected : public ::testing::TestWithParam<ReflectCase> {
  protected:
    testing::TestRelay relay_;
    testing::EventRecorder events_;
    PairCode code_ = generate_pair_code();
    std::shared_ptr<SecureSession> session_;
    std::optional<testing::ScriptedPeer> peer_;

    void SetUp() override {
        session_ = SecureSession::create(relay_.url(), code_, "Alice", events_.sink(), "", "",
                                         testing::fast_session_timings());
        session_->start();
        peer_.emplace(relay_.url(), code_);
        peer_->pair_from_mailbox();
        peer_->post_hello();
        ASSERT_TRUE(events_.wait_for("ready"));
        peer_->post_secure("intro", {{"display_name", "Bob"}});
        ASSERT_TRUE(events_.wait_for("peer"));
    }
    void TearDown() override { EXPECT_TRUE(testing::stop_and_release(session_)); }

    // The session's own message of that kind, as the relay stored it.
    nlohmann::ordered_json own(const std::string& kind) const {
        for (const nlohmann::json& message : peer_->relay.get_messages(code_.session_id, 0)) {
            if (message.value("sender", "") != session_->client_id)
                continue;
            const std::string type = message.value("type", "");
            if (kind == "hello" ? type == "hello"
                                : type == "secure" && decrypt_control(peer_->keys().control_key,
                                                                      code_.session_id, message)
                                                              .value("kind", "") == kind) {
                nlohmann::ordered_json copy = nlohmann::ordered_json::parse(message.dump());
                copy.erase("seq");
                copy.erase("received_at");
                return copy;
            }
        }
        throw std::runtime_error("the session posted no " + kind);
    }
};

TEST_P(Reflected, IsNeverTakenAsThePeers) {
    session_->send_chat("mine");
    ASSERT_TRUE(events_.wait_for("chat_sent"));
    nlohmann::ordered_json reflected = own(GetParam().kind);
    if (GetParam().sender == Sender::peer)
        reflected["sender"] = peer_->client_id;
    if (GetParam().sender == Sender::stranger)
        reflected["sender"] = new_client_id();
    // An unchanged copy only comes back from a relay that serves a session its own messages.
    relay_->set_ignore_exclude(true);
    const std::size_t errors_before = events_.count("error");
    peer_->post_raw(reflected);
    peer_->post_secure("chat", {{"text", "marker"}});
    ASSERT_TRUE(
        events_.wait_for("chat", testing::EventRecorder::Predicate([](const RecordedEvent& e) {
                             return e.payload.at("message").value("text", "") == "marker";
                         })));

    std::vector<std::string> errors = events_.texts("error");
    errors.erase(errors.begin(), errors.begin() + static_cast<long>(errors_before));
    const std::string expected = GetParam().error;
    EXPECT_EQ(errors,
              expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
    EXPECT_EQ(events_.count("chat"), 1u) << "only the marker is the peer's";
    EXPECT_EQ(events_.count("peer"), 1u);
    EXPECT_EQ(events_.count("ready"), 1u);
    EXPECT_EQ(events_.count("file_offer"), 0u);
}

constexpr const char* NOT_OPENED =
    "Could not decrypt a peer message: Could not decrypt secure message.";

INSTANTIATE_TEST_SUITE_P(
    Cases, Reflected,
    ::testing::Values(
        ReflectCase{"HelloUnchanged", "hello", Sender::own, ""},
        ReflectCase{"HelloAsThePeer", "hello", Sender::peer,
                    "Ignored unauthenticated peer: The peer did not prove they know the pairing "
                    "code."},
        // Said once, as a line of the log rather than an error (the hello flood shows it).
        ReflectCase{"HelloAsAStranger", "hello", Sender::stranger, ""},
        ReflectCase{"ChatUnchanged", "chat", Sender::own, ""},
        ReflectCase{"ChatAsThePeer", "chat", Sender::peer, NOT_OPENED},
        // Only the peer's envelopes could open: another sender's is dropped unopened.
        ReflectCase{"ChatAsAStranger", "chat", Sender::stranger, ""},
        ReflectCase{"IntroUnchanged", "intro", Sender::own, ""},
        ReflectCase{"IntroAsThePeer", "intro", Sender::peer, NOT_OPENED}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Sealed chunks swapped, repeated or cut ---------------------------------------------------

enum class Source { same_file, other_file, other_session };

struct SwapCase {
    const char* name;
    Source source;
    // Both indexes count from 0 while the reason counts from 1, so a chunk stored at 1 is reported
    // as chunk 2.
    std::int64_t from;                  // the index whose sealed bytes are taken
    std::int64_t at;                    // the index they are stored under
    std::optional<std::size_t> resize;  // cut (or pad with zeros) the sealed bytes to this length
    const char* reason;
    std::int64_t stored;  // whole chunks written before the bad one
};

class SwappedChunk : public ::testing::TestWithParam<SwapCase> {};

// Chunks go on the relay before the offer (legacy sends), so the relay can rearrange them before
// the download starts.
TEST_P(SwappedChunk, FailsToOpenAndNothingGetsTheFinalName) {
    const SwapCase& c = GetParam();
    testing::TransferPair pair(false);
    const fs::path source = pair.outbox() / "file.bin";
    testing::write_pattern_file(source, 2 * MiB + 10, 1);
    const nlohmann::json offer = pair.send_and_wait_for_offer(source);
    const std::string id = offer.at("file_id").get<std::string>();
    const std::string sid = pair.sender->pair_code.session_id;
    const RelayClient store(pair.relay.url());

    Bytes sealed;
    if (c.source == Source::other_session) {
        testing::TransferPair other(false);
        const fs::path elsewhere = other.outbox() / "file.bin";
        testing::write_pattern_file(elsewhere, 2 * MiB + 10, 1);
        const nlohmann::json other_offer = other.send_and_wait_for_offer(elsewhere);
        sealed = RelayClient(other.relay.url())
                     .download_chunk(other.sender->pair_code.session_id,
                                     other_offer.at("file_id").get<std::string>(), c.from, true);
        http_close_idle_connections();
    } else {
        std::string taken_from = id;
        if (c.source == Source::other_file) {
            const fs::path second = pair.outbox() / "second.bin";
            testing::write_pattern_file(second, 2 * MiB + 10, 2);
            taken_from = pair.send_and_wait_for_offer(second).at("file_id").get<std::string>();
        }
        sealed = store.download_chunk(sid, taken_from, c.from, true);
    }
    if (c.resize)
        sealed.resize(*c.resize);
    store.upload_chunk(sid, id, c.at, sealed);
    http_close_idle_connections();

    pair.receiver->download_offer(offer, pair.inbox());
    const RecordedEvent outcome = pair.wait_for_download_outcome(id);
    ASSERT_EQ(outcome.type, "error") << outcome.text();
    EXPECT_EQ(outcome.text(), std::string("File download failed: ") + c.reason);
    EXPECT_EQ(outcome.payload.at("bytes_done"), c.stored * MiB);
    // A partial file is made by the first chunk that opens; one that holds nothing is not kept.
    EXPECT_EQ(outcome.payload.at("resumable"), c.stored > 0);
    const std::string partial = "file.bin." + id + ".part";
    if (c.stored == 0) {
        EXPECT_EQ(testing::folder_entries(pair.inbox()), std::vector<std::string>{});
        return;
    }
    EXPECT_EQ(testing::folder_entries(pair.inbox()), std::vector<std::string>{partial});
    EXPECT_EQ(fs::file_size(pair.inbox() / partial), static_cast<std::uintmax_t>(c.stored * MiB));
}

// Sealing takes the session id, file id, index and chunk count, so a genuine chunk opens only in
// its own place. Lengths 0 and 12 are turned down as too short; 37 and 39 are one byte less and
// one more than the last chunk's 38 and fail in decryption itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, SwappedChunk,
    ::testing::Values(
        SwapCase{"IndexesSwapped", Source::same_file, 1, 0, {}, "Could not decrypt chunk 1.", 0},
        SwapCase{
            "EarlierChunkRepeated", Source::same_file, 0, 1, {}, "Could not decrypt chunk 2.", 1},
        SwapCase{"LastChunkReplaced", Source::same_file, 1, 2, {}, "Could not decrypt chunk 3.", 2},
        SwapCase{"OtherFile", Source::other_file, 1, 1, {}, "Could not decrypt chunk 2.", 1},
        SwapCase{"OtherSession", Source::other_session, 0, 0, {}, "Could not decrypt chunk 1.", 0},
        SwapCase{"Emptied", Source::same_file, 0, 0, 0, "Encrypted chunk is too short.", 0},
        SwapCase{"CutToTheNonce", Source::same_file, 2, 2, 12, "Encrypted chunk is too short.", 2},
        SwapCase{"CutIntoTheTag", Source::same_file, 2, 2, 37, "Could not decrypt chunk 3.", 2},
        SwapCase{"CutInTheMiddle", Source::same_file, 1, 1, 524288, "Could not decrypt chunk 2.",
                 1},
        SwapCase{"Padded", Source::same_file, 2, 2, 39, "Could not decrypt chunk 3.", 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velorin
