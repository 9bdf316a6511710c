// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/error_text.hpp"
#include "support/recording_http_server.hpp"
#include "support/relay_fixture.hpp"
#include "support/transfer_pair.hpp"
#include "velorin/common/errors.hpp"
#include "velorin/net/http.hpp"
#include "velorin/net/relay_client.hpp"

namespace velorin {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::RecordingHttpServer;
using testing::RelayTransport;
using testing::TestRelay;

const std::string SID = "ABCDEFGH23";
const std::string FID = "AAAAAAAAAAAAAAAAAAAAAA";
// Built from SID and FID, so it must stay below them: objects in one source file are initialised
// in the order they are written. Chunk index 3 is fixed here, so the cases that expect this path
// must call with 3.
const std::string CHUNK_PATH = "/v1/sessions/" + SID + "/files/" + FID + "/chunks/3";

// Fills each byte with seed + i * 31, cut to 8 bits, so a test can rebuild the same bytes from
// size and seed. Seed 1 gives 1, 32, 63 and so on. As 31 is odd, the values repeat only after 256
// bytes, so a shifted or shortened chunk rarely compares equal. Size 0 gives an empty chunk.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 31);
    }
    return bytes;
}

const auto error_of = testing::error_text_of<RelayError>;

// The process's one trusted TLS relay: the HTTP client reads VELORIN_CA_FILE once, so its CA
// is named before any test makes an HTTPS request.
class TrustedTlsRelay : public ::testing::Environment {
  public:
    // Valid only between SetUp and TearDown, when relay_ points to a relay. Test bodies may call
    // it; static initialisers and test parameters may not, as they are evaluated before SetUp
    // runs.
    static TestRelay& get() { return *relay_; }
    void SetUp() override {
        // The relay comes first because its CA file is what the variable names. The last argument
        // of setenv replaces a value inherited from the caller's environment, which would
        // otherwise name another CA.
        relay_ = std::make_unique<TestRelay>(RelayTransport::tls);
        ::setenv("VELORIN_CA_FILE", relay_->ca_file().c_str(), 1);
    }
    // GoogleTest calls this after the last test, so the relay stops at a known point and not
    // during the destruction of static objects.
    void TearDown() override { relay_.reset(); }

  private:
    static inline std::unique_ptr<TestRelay> relay_;
};
// The variable exists so that its initialiser runs before main and registers the environment in
// time for RUN_ALL_TESTS. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const TRUSTED_TLS_ENVIRONMENT =
    ::testing::AddGlobalTestEnvironment(new TrustedTlsRelay);

// Owns the server; closes the kept connections first, so the server stops at once.
class RelayClientWire : public ::testing::Test {
  protected:
    // A destructor's body runs before the members are destroyed, so the idle connections are gone
    // by the time server_ is torn down.
    ~RelayClientWire() override { http_close_idle_connections(); }
    RecordingHttpServer server_;
};

TEST_F(RelayClientWire, EachOperationSendsItsMethodPathHeadersAndBody) {
    // Two trailing slashes and padded credentials on purpose: the paths and header values expected
    // below hold only if the client strips both.
    const RelayClient client(server_.url() + "//", 5.0, "  legacy-key ", "\ttoken-1\n");
    const Bytes chunk = pattern(300, 1);
    nlohmann::ordered_json message = {{"type", "hello"}, {"name", "caf\u00e9 \u2603"}, {"n", 1}};
    message["list"] = {1, "a"};

    // One request and what the server must see of it. An empty accept, content_type or retain
    // means that the header must be absent, not sent with an empty value.
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string method;
        std::string target;
        std::string accept;
        std::string content_type;
        std::string retain;
        std::string body;
    };
    // The calls capture the client, message and chunk by reference, so the table must not outlive
    // this test body.
    const std::vector<Case> cases = {
        {"health", [&] { client.health(); }, "GET", "/health", "application/json", "", "", ""},
        {"post_message", [&] { client.post_message(SID, message); }, "POST",
         "/v1/sessions/" + SID + "/messages", "application/json", "application/json", "",
         R"({"type": "hello", "name": "caf\u00e9 \u2603", "n": 1, "list": [1, "a"]})"},
        {"get_messages", [&] { client.get_messages(SID, 7, "CLIENT23"); }, "GET",
         "/v1/sessions/" + SID + "/messages?after=7&exclude=CLIENT23", "application/json", "", "",
         ""},
        {"get_messages without exclude", [&] { client.get_messages(SID); }, "GET",
         "/v1/sessions/" + SID + "/messages?after=0", "application/json", "", "", ""},
        {"upload_chunk", [&] { client.upload_chunk(SID, FID, 3, chunk); }, "POST", CHUNK_PATH, "",
         "application/octet-stream", "", std::string(as_text(chunk))},
        {"download_chunk", [&] { client.download_chunk(SID, FID, 3); }, "GET", CHUNK_PATH, "", "",
         "", ""},
        {"download_chunk retained", [&] { client.download_chunk(SID, FID, 3, true); }, "GET",
         CHUNK_PATH, "", "", "1", ""},
        {"delete_chunk", [&] { client.delete_chunk(SID, FID, 3); }, "DELETE", CHUNK_PATH,
         "application/json", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.call();
        // Each call returns only after its answer, so the last recorded request is the one this
        // case made.
        const RecordedRequest got = server_.last_request();
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.target, c.target);
        EXPECT_EQ(got.header("User-Agent"), "VelorinTransfer/0.1");
        EXPECT_EQ(got.header("X-Velorin-Relay-Key"), "legacy-key");
        EXPECT_EQ(got.header("X-Velorin-Relay-Token"), "token-1");
        // Presence is checked apart from the value, because an absent header and an empty one both
        // read as an empty string.
        EXPECT_EQ(got.has_header("Accept"), !c.accept.empty());
        EXPECT_EQ(got.header("Accept"), c.accept);
        EXPECT_EQ(got.has_header("Content-Type"), !c.content_type.empty());
        EXPECT_EQ(got.header("Content-Type"), c.content_type);
        EXPECT_EQ(got.has_header("X-Velorin-Retain-Chunk"), !c.retain.empty());
        EXPECT_EQ(got.header("X-Velorin-Retain-Chunk"), c.retain);
        // With "Expect: 100-continue" a client may hold back the body until the server sends an
        // interim answer, which would delay each upload.
        EXPECT_FALSE(got.has_header("Expect"));
        EXPECT_EQ(got.body, c.body);
    }
}

TEST_F(RelayClientWire, TrailingSlashesAndBlankCredentials) {
    for (const std::string suffix : {"", "/", "//"}) {
        // Credentials made only of spaces and tabs count as not given, so their headers are left
        // out altogether.
        const RelayClient client(server_.url() + suffix, 5.0, "   ", " \t ");
        EXPECT_EQ(client.base_url(), server_.url());
        client.get_messages(SID, 2);
        const RecordedRequest got = server_.last_request();
        EXPECT_EQ(got.target, "/v1/sessions/" + SID + "/messages?after=2") << suffix;
        EXPECT_FALSE(got.has_header("X-Velorin-Relay-Key")) << suffix;
        EXPECT_FALSE(got.has_header("X-Velorin-Relay-Token")) << suffix;
    }
    // Nothing is sent by these two clients, so the host need not exist. The second one leaves out
    // the time-out to check its default.
    EXPECT_EQ(RelayClient("https://relay.example///").base_url(), "https://relay.example");
    EXPECT_EQ(RelayClient("https://relay.example").timeout(), 20.0);
}

TEST_F(RelayClientWire, MessagesMemberShapes) {
    const RelayClient client(server_.url());
    const std::string invalid = "Relay returned an invalid messages response.";
    // A missing "messages" member reads as an empty list, but one that is null or an object is an
    // error, and so is an answer that is no object. Expected arrays list their keys sorted, as
    // nlohmann::json stores them: "sender" before "seq".
    const struct {
        std::string answer;
        std::string expected;  // the array as JSON, or the error text
    } cases[] = {
        {R"({"messages": []})", "[]"},
        {R"({"ok": true})", "[]"},
        {R"({"messages": [{"seq": 1, "sender": "X"}]})", R"([{"sender":"X","seq":1}])"},
        {R"({"messages": null})", invalid},
        {R"({"messages": {}})", invalid},
        {R"([])", invalid},
        {R"({"messages": [)", "Relay returned invalid JSON."},
    };
    for (const auto& c : cases) {
        server_.always({200, c.answer});
        // Holds either the dumped array or the error text, so one comparison also catches a case
        // that throws when it should not, or the reverse.
        std::string got;
        try {
            got = client.get_messages(SID).dump();
        } catch (const RelayError& error) {
            got = error.what();
        }
        EXPECT_EQ(got, c.expected) << c.answer;
    }
}

// Pages: an answer cut at the cap gives the whole messages before the cut; an answer counts as
// full when it was cut or is FULL_PAGE_BYTES long.
TEST_F(RelayClientWire, MessagePagesAndAnswersBeyondTheCap) {
    const RelayClient client(server_.url());
    const std::size_t cap = RelayClient::MAX_JSON_RESPONSE_BYTES;
    const std::string past_cap(cap, 'p');  // a member that runs past the cap
    // The number is the cap written out, 16 * 1024 * 1024, so changing the constant breaks this
    // text too.
    const std::string too_large = "Relay returned a response larger than 16777216 bytes.";
    // "one page" leaves expected empty, which skips comparing its long array. "padded with no
    // message" is as long as a full page but not full, since it holds no message to continue
    // after. In "cut in the third" the brackets inside the string "]}" must not be taken for the
    // end of a message; the two whole messages survive and the third is dropped.
    const struct {
        const char* what;
        std::string answer;
        std::string expected;  // the array as JSON, or the error text
        bool full;
    } cases[] = {
        {"short", R"({"messages": [{"seq": 1}]})", R"([{"seq":1}])", false},
        {"one page",
         R"({"messages": [{"seq": 1, "pad": ")" + std::string(RelayClient::FULL_PAGE_BYTES, 'p') +
             R"("}]})",
         "", true},
        {"padded with no message",
         R"({"messages": [], "pad": ")" + std::string(RelayClient::FULL_PAGE_BYTES, 'p') + R"("})",
         "[]", false},
        {"cut in the third",
         R"({"messages": [{"seq": 1}, {"seq": 2, "deep": [[{"a": "]}"}]]}, {"seq": 3, "pad": ")" +
             past_cap,
         R"([{"seq":1},{"deep":[[{"a":"]}"}]],"seq":2}])", true},
        {"after other members",
         R"({"ok": true, "other": [{"seq": 9}], "messages": [{"seq": 4}, {"pad": ")" + past_cap,
         R"([{"seq":4}])", true},
        {"cut in the first", R"({"messages": [{"seq": 1, "pad": ")" + past_cap, too_large, false},
        {"cut in another member", R"({"other": [{"seq": 1}, ")" + past_cap, too_large, false},
        {"an error status", R"({"error": ")" + past_cap, too_large, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the case whose body starts with an "error" member is sent as a 500; for the others
        // the status is 200, so the cut alone decides the outcome.
        server_.always({c.answer.starts_with(R"({"error")") ? 500 : 200, c.answer});
        try {
            const RelayClient::MessagePage page = client.get_message_page(SID);
            // A case that should fail but returns a page is caught here, as its dump cannot equal
            // the error text. The full flag is checked only when a page comes back.
            if (!c.expected.empty()) {
                EXPECT_EQ(page.messages.dump(), c.expected);
            }
            EXPECT_EQ(page.full, c.full);
        } catch (const RelayError& error) {
            EXPECT_EQ(error.what(), c.expected);
        }
    }
}

TEST_F(RelayClientWire, ErrorStatusesCarryTheWholeBody) {
    const RelayClient client(server_.url());
    // An empty body still leaves the colon and space. The byte 0xFF is not valid UTF-8 and becomes
    // U+FFFD, the three bytes EF BF BD. The 302 is reported as an error and not followed.
    const struct {
        int status;
        std::string body;
        std::string expected;
    } cases[] = {
        {500, "", "Relay error 500: "},
        {401, R"({"ok": false, "error": "bad key"})",
         R"(Relay error 401: {"ok": false, "error": "bad key"})"},
        {404, "missing \xff chunk", "Relay error 404: missing \xEF\xBF\xBD chunk"},
        {302, "elsewhere", "Relay error 302: elsewhere"},
    };
    for (const auto& c : cases) {
        server_.always({c.status, c.body, "text/plain"});
        // The same reply goes to a JSON call, a download and an upload, since all three must word
        // the error alike.
        EXPECT_EQ(error_of([&] { client.health(); }), c.expected);
        EXPECT_EQ(error_of([&] { client.download_chunk(SID, FID, 0); }), c.expected);
        EXPECT_EQ(error_of([&] { client.upload_chunk(SID, FID, 0, pattern(10, 0)); }), c.expected);
    }
}

TEST_F(RelayClientWire, EmptyAnswerBodies) {
    // What an empty 200 means depends on the operation: delete and health need JSON and fail, an
    // upload does not need a body, and a download takes it as an empty chunk.
    server_.always({200, "", "text/plain"});
    const RelayClient client(server_.url());
    EXPECT_EQ(error_of([&] { client.delete_chunk(SID, FID, 0); }), "Relay returned invalid JSON.");
    EXPECT_EQ(error_of([&] { client.health(); }), "Relay returned invalid JSON.");
    EXPECT_NO_THROW(client.upload_chunk(SID, FID, 0, pattern(10, 0)));
    EXPECT_TRUE(client.download_chunk(SID, FID, 0).empty());
}

TEST_F(RelayClientWire, ChunkDownloadIsCappedAtOneSealedChunk) {
    const RelayClient client(server_.url());
    const std::size_t limit = RelayClient::MAX_CHUNK_RESPONSE_BYTES;
    server_.always({200, std::string(limit, 'c'), "application/octet-stream"});
    EXPECT_EQ(client.download_chunk(SID, FID, 0).size(), limit);
    // One byte past the limit must fail, while exactly the limit passed above.
    server_.always({200, std::string(limit + 1, 'c'), "application/octet-stream"});
    EXPECT_EQ(error_of([&] { client.download_chunk(SID, FID, 0); }),
              "Relay returned a response larger than 1048604 bytes.");
}

TEST_F(RelayClientWire, ChunksShareOneConnection) {
    const RelayClient client(server_.url());
    // As large as the largest chunk a download accepts, so reuse is checked with full-size bodies.
    const Bytes chunk = pattern(1'048'604, 9);
    for (int index = 0; index < 6; ++index) {
        client.upload_chunk(SID, FID, index, chunk);
        client.download_chunk(SID, FID, index, true);
    }
    EXPECT_EQ(server_.requests().size(), 12u);
    // GoogleTest builds a new fixture for each test, so the count starts at zero. The 6 uploads
    // and 6 downloads must all travel over the first connection; a single reconnect would make it
    // 2.
    EXPECT_EQ(server_.connection_count(), 1u);
}

// Mailbox polls that the relay holds never take the room of the chunk requests, however many
// sessions of the process poll it: each has a connection of its own.
TEST_F(RelayClientWire, HeldMailboxPollsLeaveRoomForChunkRequests) {
    // Polls are told apart by "/messages?" in the target and answered after 3 s; everything else
    // gets "{}" at once, which is valid JSON for the delete calls.
    server_.respond_with([](const RecordedRequest& request) {
        const bool poll = request.target.find("/messages?") != std::string::npos;
        return CannedReply{200, poll ? "{\"messages\": []}" : "{}", "application/json",
                           std::chrono::milliseconds(poll ? 3000 : 0)};
    });
    const RelayClient client(server_.url());
    // Two more than the per-server limit: if polls drew on the same connections as chunk requests,
    // they would take them all.
    const std::size_t polls = HTTP_CONNECTIONS_PER_SERVER + 2;
    std::atomic<std::size_t> polls_answered{0};
    std::vector<std::thread> pollers;
    for (std::size_t p = 0; p < polls; ++p) {
        pollers.emplace_back([&] {
            client.get_message_page(SID, 0, "", {25.0, {}});
            ++polls_answered;
        });
    }
    // Chunk requests start only once every poll has reached the server. A non-fatal check is
    // needed: returning early would destroy joinable threads, which ends the process.
    EXPECT_TRUE(testing::eventually([&] { return server_.requests().size() == polls; }));
    const Bytes chunk = pattern(1'048'604, 2);
    for (int index = 0; index < 3; ++index) {
        client.upload_chunk(SID, FID, index, chunk);
        client.delete_chunk(SID, FID, index);
    }
    // The six chunk requests have to finish within the 3 s hold. Had they queued behind the polls,
    // some polls would have been answered by now.
    EXPECT_EQ(polls_answered.load(), 0u) << "the chunk requests waited for the polls";
    for (auto& poller : pollers) {
        poller.join();
    }
    EXPECT_EQ(polls_answered.load(), polls);
}

// Against the real relay.

class RelayClientLive : public ::testing::TestWithParam<RelayTransport> {
  protected:
    ~RelayClientLive() override { http_close_idle_connections(); }
    // The plain HTTP relay is started on first use and belongs to one test. The TLS relay is
    // shared by the whole process, so what a test stores there is still present for later tests.
    TestRelay& relay() {
        if (GetParam() == RelayTransport::tls) {
            return TrustedTlsRelay::get();
        }
        if (!http_relay_) {
            http_relay_ = std::make_unique<TestRelay>(RelayTransport::http);
        }
        return *http_relay_;
    }
    RelayClient client() { return RelayClient(relay().url() + "/"); }

  private:
    std::unique_ptr<TestRelay> http_relay_;
};

TEST_P(RelayClientLive, MailboxOrdersAndFilters) {
    const RelayClient relay_client = client();
    // A session of its own, because the TLS relay keeps messages between tests and the counts
    // below need a mailbox that starts empty.
    const std::string sid = GetParam() == RelayTransport::tls ? "TLSMAILBX2" : "HTTPMAILB2";
    EXPECT_TRUE(relay_client.health().is_object());
    for (const auto& [sender, text] :
         {std::pair{"AAAAAAAA", "one"}, {"BBBBBBBB", "two"}, {"AAAAAAAA", "thr\u00e9e"}}) {
        relay_client.post_message(sid, {{"sender", sender}, {"text", text}});
    }
    const nlohmann::json all = relay_client.get_messages(sid);
    ASSERT_EQ(all.size(), 3u);
    std::int64_t previous = 0;
    for (const auto& stored : all) {
        const auto seq = stored.at("seq").get<std::int64_t>();
        EXPECT_GT(seq, previous);
        // After the loop this is the newest seq, which the last check uses to ask for messages
        // after the end.
        previous = seq;
        EXPECT_TRUE(stored.at("received_at").is_number());
    }
    EXPECT_GE(all[0].at("seq").get<std::int64_t>(), 1);
    EXPECT_EQ(all[2].at("text").get<std::string>(), "thr\u00e9e");

    const nlohmann::json others = relay_client.get_messages(sid, 0, "AAAAAAAA");
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].at("text").get<std::string>(), "two");
    const auto first_seq = all[0].at("seq").get<std::int64_t>();
    // The position is exclusive: asking after the first of three messages gives the other two.
    EXPECT_EQ(relay_client.get_messages(sid, first_seq).size(), 2u);
    EXPECT_TRUE(relay_client.get_messages(sid, previous).empty());
}

TEST_P(RelayClientLive, ChunkRetainDownloadAndDelete) {
    const RelayClient relay_client = client();
    const Bytes chunk = pattern(1'048'604, 4);
    relay_client.upload_chunk(SID, FID, 0, chunk);
    relay_client.upload_chunk(SID, FID, 0, chunk);  // a retry of the same chunk
    // Downloading twice with the retain flag shows that the first download did not remove the
    // chunk.
    EXPECT_EQ(relay_client.download_chunk(SID, FID, 0, true), chunk);
    EXPECT_EQ(relay_client.download_chunk(SID, FID, 0, true), chunk);
    relay_client.delete_chunk(SID, FID, 0);
    EXPECT_TRUE(error_of([&] {
                    relay_client.download_chunk(SID, FID, 0, true);
                }).starts_with("Relay error 404: "));

    // A stored empty chunk must differ from a missing one: had the relay not kept it, the download
    // would fail with a 404.
    relay_client.upload_chunk(SID, FID, 1, {});
    EXPECT_TRUE(relay_client.download_chunk(SID, FID, 1, true).empty());
}

TEST_P(RelayClientLive, ManyThreadsShareOneClient) {
    const RelayClient relay_client = client();
    const std::string sid = GetParam() == RelayTransport::tls ? "TLSTHREAD2" : "HTTPTHREA2";
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 6;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is captured by
        // reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            // An exception that left the thread function would end the process, so it is turned
            // into a test failure here.
            try {
                // Each thread has its own file: thread 3 gets 21 times 'A' and then 'd', 22
                // characters like FID.
                const std::string file_id = std::string(21, 'A') + static_cast<char>('a' + t);
                for (int i = 0; i < ROUNDS; ++i) {
                    // The length differs for each thread and round: thread 2 in round 3 sends
                    // 65536 + 200 + 3 = 65739 bytes. An answer handed to the wrong thread
                    // therefore never compares equal.
                    const Bytes chunk =
                        pattern(64 * 1024 + t * 100 + i, static_cast<std::uint8_t>(t));
                    relay_client.upload_chunk(sid, file_id, i, chunk);
                    if (relay_client.download_chunk(sid, file_id, i, true) != chunk) {
                        ++failures;
                    }
                    relay_client.delete_chunk(sid, file_id, i);
                    relay_client.post_message(sid, {{"sender", "T" + std::to_string(t)}});
                }
            } catch (const RelayError& error) {
                ADD_FAILURE() << error.what();
                ++failures;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // 8 threads of 6 rounds post 48 messages; a lost or doubled post changes the count.
    EXPECT_EQ(relay_client.get_messages(sid).size(), static_cast<std::size_t>(THREADS * ROUNDS));
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayClientLive,
                         ::testing::Values(RelayTransport::http, RelayTransport::tls),
                         [](const auto& info) {
                             // The name becomes the end of the test's name, so it must be unique
                             // and made of letters, digits or underscores.
                             return info.param == RelayTransport::tls ? "tls" : "http";
                         });

TEST(RelayClientFailures, UnreachableAndUntrustedRelays) {
    std::string closed_url;
    {
        TestRelay gone;
        // The URL outlives its relay, which is destroyed at the end of this block, so nothing
        // listens there when the client connects.
        closed_url = gone.url();
    }
    TestRelay untrusted(RelayTransport::tls);  // its own CA, which nothing trusts
    for (const std::string& url : {closed_url, untrusted.url()}) {
        const RelayClient client(url + "/");
        const std::string prefix = "Could not reach relay at " + url + ": ";
        const std::string message = error_of([&] { client.health(); });
        EXPECT_TRUE(message.starts_with(prefix)) << message;
        // Something must follow the prefix, so the user learns the cause and not only the address.
        EXPECT_GT(message.size(), prefix.size()) << message;
    }
    // A rejected certificate must be named as such, to tell it from a relay that is down.
    EXPECT_NE(error_of([&] { RelayClient(untrusted.url()).health(); }).find("certificate"),
              std::string::npos);
}

TEST(RelayClientFailures, StalledAnswerIsBoundedByTheTimeOut) {
    TestRelay relay;
    // The answer is held for 3 s, longer than the 1 s time-out of the client below. Were the
    // time-out ignored, health() would succeed and there would be no error text to match.
    relay->add_fault({"GET", "/health", 0, std::chrono::milliseconds(3000), 1});
    const RelayClient client(relay.url(), 1.0);
    EXPECT_TRUE(error_of([&] {
                    client.health();
                }).starts_with("Could not reach relay at " + relay.url() + ": "));
}

}  // namespace
}  // namespace velorin
