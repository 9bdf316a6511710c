// SPDX-License-Identifier: Apache-2.0
// The relay server's own rules, spoken to over real HTTP and TLS with a plain HTTP client. The
// rules that touch the store hold alike on every store.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/relay_fixture.hpp"
#include "support/test_stores.hpp"

namespace velorin::relay {
namespace {

using nlohmann::json;
using velorin::testing::ALL_STORES;
using velorin::testing::DURABLE_STORES;
using velorin::testing::RelayTransport;
using velorin::testing::StoreKind;
using velorin::testing::StoreName;
using velorin::testing::test_relay_options;
using velorin::testing::TestRelay;
using velorin::testing::TestStore;

// Starts relays inside the test process and checks their answers through an HTTP client, while the
// relay object itself gives the stored counts and takes the test hooks. Most rules run once for
// each kind of store: the fixture builds a store, a relay on it and a client for that relay, and
// derived fixtures only tighten the caps or the expiry. The restart suites keep just the store and
// run two relays on it, one after the other. Access, startup and TLS rules are plain tests that
// build their own relay. Paths come from shared builders, and refusals go through one shared
// check.
const std::string SESSION = "ABCDEFGHIJ";
// Ten characters like SESSION, ending in 2 and 7, the lowest and highest digits of the base32
// alphabet.
const std::string OTHER_SESSION = "KLMNOPQR27";
// 22 characters, with both "-" and "_" among them; the malformed-path cases are made from it by
// cutting or adding one character.
const std::string FILE_ID = "AbCdEfGhIjKlMnOpQrSt-_";
// 1 MiB (1,048,576) plus 28 bytes, the largest chunk body the relay takes: one byte more is
// answered with 413.
constexpr std::size_t SEALED_CHUNK_BYTES = 1'048'604;

std::string messages_path(const std::string& session = SESSION) {
    return "/v1/sessions/" + session + "/messages";
}

// The parts go into the path as given, with no check or escaping, so the tests can build malformed
// paths with it too.
std::string chunk_path(std::uint32_t index, const std::string& session = SESSION,
                       const std::string& file_id = FILE_ID) {
    return "/v1/sessions/" + session + "/files/" + file_id + "/chunks/" + std::to_string(index);
}

// The size is also the seed, so two calls with the same size give the same bytes. Chunks that must
// differ in content need different sizes, as with the 1,048,604 and 1,000 bytes of the overwrite
// test.
std::string random_bytes(std::size_t size) {
    std::mt19937 generator(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator());
    }
    return bytes;
}

// The caller must have made sure that an answer came; a body that is not JSON throws and so fails
// the test.
json body_of(const httplib::Result& result) {
    return json::parse(result->body);
}

// Every refusal is a JSON object {"ok": false, "error": "..."} with the expected status.
void expect_refusal(const httplib::Result& result, int status, const std::string& what) {
    // A failed ASSERT leaves this helper only; the calling test carries on with its next line.
    ASSERT_TRUE(result) << what << ": no answer";
    EXPECT_EQ(result->status, status) << what << ": " << result->body;
    // With exceptions turned off, a body that is not JSON gives a discarded value, which the
    // object check below then reports with the body's text.
    const json body = json::parse(result->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << what << ": " << result->body;
    // The defaults are the wrong answers, true here and "" below, so a missing field fails just as
    // a wrong one does.
    EXPECT_EQ(body.value("ok", true), false) << what;
    EXPECT_FALSE(body.value("error", std::string()).empty()) << what;
}

class RelayServerTest : public ::testing::TestWithParam<StoreKind> {
  protected:
    // Derived fixtures hand in their own options; the store then adds to them what the relay needs
    // to use it.
    explicit RelayServerTest(ServerOptions options = test_relay_options())
        : store_(GetParam()),
          relay_(RelayTransport::http, store_.with(std::move(options))),
          client_(relay_.url()) {}

    httplib::Result post_message(const json& message, const std::string& session = SESSION) {
        return client_.Post(messages_path(session).c_str(), message.dump(), "application/json");
    }
    // Asks for SESSION's messages; the query is appended as it stands, with its "?". When no
    // answer came it returns null, whose size is 0, so the EXPECT here is what keeps a caller that
    // expects an empty list from passing.
    json poll(const std::string& query) {
        const auto result = client_.Get((messages_path() + query).c_str());
        EXPECT_TRUE(result && result->status == 200);
        return result ? body_of(result)["messages"] : json();
    }
    httplib::Result upload(std::uint32_t index, const std::string& bytes) {
        return client_.Post(chunk_path(index).c_str(), bytes, "application/octet-stream");
    }
    // Without retain no header is sent at all, and the relay then gives the chunk up with this
    // download.
    httplib::Result download(std::uint32_t index, bool retain) {
        httplib::Headers headers;
        if (retain) {
            headers.emplace("X-Velorin-Retain-Chunk", "1");
        }
        return client_.Get(chunk_path(index).c_str(), headers);
    }

    // The order of these members matters: the relay is built from the store's options and the
    // client from the relay's URL. Destruction runs the other way, so the store outlives the relay
    // that uses it.
    TestStore store_;
    TestRelay relay_;
    httplib::Client client_;
};

INSTANTIATE_TEST_SUITE_P(Stores, RelayServerTest, ::testing::ValuesIn(ALL_STORES), StoreName());

TEST_P(RelayServerTest, HealthAnswersJson) {
    const auto result = client_.Get("/health");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_TRUE(body_of(result).is_object());
}

TEST_P(RelayServerTest, MailboxKeepsOrderAndAddsSeqAndReceivedAt) {
    // The clock here counts whole seconds, so one more is taken off to leave room for rounding
    // against the relay's finer time.
    const double before = static_cast<double>(std::time(nullptr)) - 1;
    const std::vector<json> posted = {
        {{"sender", "AAAAAAAA"}, {"type", "hello"}, {"n", 1}},
        {{"sender", "BBBBBBBB"}, {"type", "hello"}, {"nested", {{"k", {1, 2}}}}},
        // A client cannot choose its own seq or time.
        {{"sender", "AAAAAAAA"}, {"seq", 99}, {"received_at", 5}, {"text", "\u00e9\u4e2d"}},
    };
    for (std::size_t i = 0; i < posted.size(); ++i) {
        const auto result = post_message(posted[i]);
        ASSERT_TRUE(result && result->status == 200);
        // Numbering starts at 1 in a new relay, so the message at index 0 gets seq 1.
        EXPECT_EQ(body_of(result)["seq"].get<int>(), static_cast<int>(i + 1));
    }

    const json all = poll("?after=0");
    ASSERT_EQ(all.size(), 3u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // What was posted must come back unchanged, nested values and non-ASCII text included,
        // apart from the two fields the relay sets: the posted seq 99 becomes 3, and the
        // received_at of 5 is replaced. The time cannot be known beforehand, so it is checked as a
        // range and taken out of both sides.
        json expected = posted[i];
        expected["seq"] = i + 1;
        expected.erase("received_at");
        json got = all[i];
        const double received_at = got["received_at"].get<double>();
        EXPECT_GE(received_at, before);
        EXPECT_LE(received_at, before + 60);
        got.erase("received_at");
        EXPECT_EQ(got, expected);
    }

    // The after value is exclusive: of seq 1 to 3, after=2 leaves one message and after=3 none.
    // Leaving it out starts from the beginning.
    EXPECT_EQ(poll("?after=2").size(), 1u);
    EXPECT_EQ(poll("?after=3").size(), 0u);
    EXPECT_EQ(poll("").size(), 3u);
    const json others = poll("?after=0&exclude=AAAAAAAA");
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0]["sender"], "BBBBBBBB");
    // An empty exclude leaves nobody out. It also shows that the message fetched by the poll above
    // is still in the mailbox: reading does not remove it at once.
    EXPECT_EQ(poll("?after=0&exclude=").size(), 3u);
    // Both filters together: after=1 drops seq 1 and the exclude drops seq 2, so the first message
    // left is seq 3.
    EXPECT_EQ(poll("?after=1&exclude=BBBBBBBB")[0]["seq"].get<int>(), 3);

    // A session nobody has posted to reads as an empty mailbox, not as a 404.
    const auto unknown = client_.Get(messages_path(OTHER_SESSION).c_str());
    ASSERT_TRUE(unknown);
    EXPECT_EQ(body_of(unknown), json::parse(R"({"messages": []})"));
}

TEST_P(RelayServerTest, ConcurrentPostsGetDistinctIncreasingSeq) {
    constexpr int threads = 8;
    constexpr int per_thread = 40;
    std::vector<std::thread> posters;
    // Atomic because eight threads count into it; the main thread checks it once they are joined.
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            // A client for each thread, so the posts reach the relay over separate connections and
            // can overlap.
            httplib::Client client(relay_.url());
            for (int i = 0; i < per_thread; ++i) {
                const json message = {{"sender", "S" + std::to_string(t)}, {"i", i}};
                const auto result =
                    client.Post(messages_path().c_str(), message.dump(), "application/json");
                if (!result || result->status != 200) {
                    ++failures;
                }
            }
        });
    }
    for (auto& poster : posters) {
        poster.join();
    }
    EXPECT_EQ(failures.load(), 0);
    const json all = poll("?after=0");
    ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
    // Starts at -1 so that a poster's first message, with i = 0, counts as an increase.
    std::vector<int> last_i(threads, -1);
    for (std::size_t k = 0; k < all.size(); ++k) {
        // 8 threads with 40 posts each must give seq 1 to 320 with no gap and no number used
        // twice.
        EXPECT_EQ(all[k]["seq"].get<std::size_t>(), k + 1);
        // Each poster's messages keep the order in which it posted them.
        const int t = std::stoi(all[k]["sender"].get<std::string>().substr(1));
        EXPECT_GT(all[k]["i"].get<int>(), last_i[t]);
        last_i[t] = all[k]["i"].get<int>();
    }
}

TEST_P(RelayServerTest, ChunkRetainDownloadDeleteAndOverwrite) {
    const std::string sealed = random_bytes(SEALED_CHUNK_BYTES);
    const auto stored = upload(0, sealed);
    ASSERT_TRUE(stored && stored->status == 200);
    EXPECT_TRUE(body_of(stored).is_object());
    EXPECT_EQ(relay_->stored_chunk_count(), 1u);

    const auto kept = download(0, true);
    ASSERT_TRUE(kept && kept->status == 200);
    EXPECT_EQ(kept->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(kept->body == sealed);
    EXPECT_EQ(relay_->stored_chunk_count(), 1u);

    // A retry of the same upload, with other bytes even, replaces the chunk.
    const std::string retried = random_bytes(1000);
    ASSERT_EQ(upload(0, retried)->status, 200);
    // The count falls from 1,048,604 to 1,000 bytes: the replaced chunk's size is taken off, not
    // left in the total.
    EXPECT_EQ(relay_->stored_chunk_bytes(), retried.size());

    // Without the retain header the chunk is handed out once.
    const auto taken = download(0, false);
    ASSERT_TRUE(taken && taken->status == 200);
    EXPECT_TRUE(taken->body == retried);
    expect_refusal(download(0, true), 404, "taken chunk");
    EXPECT_EQ(relay_->stored_chunk_count(), 0u);

    ASSERT_EQ(upload(1, sealed)->status, 200);
    // The second round deletes a chunk that is already gone and must get the same 200, so a client
    // can repeat a delete whose answer it lost.
    for (const bool was_stored : {true, false}) {
        const auto deleted = client_.Delete(chunk_path(1).c_str());
        ASSERT_TRUE(deleted);
        EXPECT_EQ(deleted->status, 200);
        EXPECT_TRUE(body_of(deleted).is_object()) << "stored: " << was_stored;
    }
    expect_refusal(download(1, true), 404, "deleted chunk");
    expect_refusal(download(7, true), 404, "never uploaded");
    EXPECT_EQ(relay_->stored_chunk_bytes(), 0u);
}

TEST_P(RelayServerTest, ZeroLengthChunkRoundTrips) {
    ASSERT_EQ(upload(0, std::string())->status, 200);
    const auto result = download(0, true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_TRUE(result->body.empty());
    // The byte total is 0 for an empty chunk, so the number of chunks is what tells it from a
    // missing one.
    EXPECT_EQ(relay_->stored_chunk_count(), 1u);
}

TEST_P(RelayServerTest, ChunksAreKeptApartBySessionFileAndIndex) {
    const std::string other_file = "zzzzzzzzzzzzzzzzzzzzzz";
    // The last three paths each differ from the first in one part: the index, the session or the
    // file ID. A store that left one of them out of its key would hand back another chunk's text.
    const std::vector<std::string> paths = {chunk_path(0), chunk_path(1),
                                            chunk_path(0, OTHER_SESSION),
                                            chunk_path(0, SESSION, other_file)};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        ASSERT_EQ(
            client_.Post(paths[i].c_str(), "chunk" + std::to_string(i), "application/octet-stream")
                ->status,
            200);
    }
    // Reading with the header keeps all four chunks, so the first is still there for the check on
    // other header values below.
    const httplib::Headers retain = {{"X-Velorin-Retain-Chunk", "1"}};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(client_.Get(paths[i].c_str(), retain)->body, "chunk" + std::to_string(i));
    }
    // Any other value of the retain header does not keep the chunk.
    EXPECT_EQ(client_.Get(paths[0].c_str(), {{"X-Velorin-Retain-Chunk", "yes"}})->status, 200);
    // The header keeps a chunk only on the download that carries it; it cannot bring back one
    // already handed out.
    EXPECT_EQ(client_.Get(paths[0].c_str(), retain)->status, 404);
}

TEST_P(RelayServerTest, MalformedPathsAndQueriesAreRefused) {
    // A path that fits a route but has a bad segment or query gets 400; one that fits no route
    // gets 404. An empty index therefore counts as no route, while an index of eight digits is a
    // bad value. The last after value is too big for 64 bits and must be refused, not wrapped or
    // cut.
    const std::vector<std::pair<std::string, int>> cases = {
        {messages_path("abcdefghij"), 400},                // lower case
        {messages_path("ABCDEFGHI"), 400},                 // 9 characters
        {messages_path("ABCDEFGHIJK"), 400},               // 11 characters
        {messages_path("ABCDEFGH1J"), 400},                // "1" is not base32
        {chunk_path(0, "ABCDEFGH8J"), 400},                // "8" neither
        {chunk_path(0, SESSION, FILE_ID.substr(1)), 400},  // 21 characters
        {chunk_path(0, SESSION, FILE_ID + "A"), 400},      // 23 characters
        {chunk_path(0, SESSION, "AbCdEfGhIjKlMnOpQrSt+A"), 400},
        {chunk_path(0, SESSION, "AbCdEfGhIjKlMnOpQrSt=="), 400},
        {"/v1/sessions/" + SESSION + "/files/" + FILE_ID + "/chunks/12345678", 400},
        {"/v1/sessions/" + SESSION + "/files/" + FILE_ID + "/chunks/-1", 400},
        {"/v1/sessions/" + SESSION + "/files/" + FILE_ID + "/chunks/1a", 400},
        {"/v1/sessions/" + SESSION + "/files/" + FILE_ID + "/chunks/%20", 400},
        {messages_path() + "?after=-1", 400},
        {messages_path() + "?after=abc", 400},
        {messages_path() + "?after=99999999999999999999999", 400},
        {"/v1/sessions/" + SESSION + "/files/" + FILE_ID + "/chunks/", 404},
        // An escaped "/" stays inside its segment: no file ID of that form.
        {"/v1/sessions/" + SESSION + "/files/..%2F..%2Fx/chunks/0", 400},
        {"/v1/sessions%2F" + SESSION + "/messages", 404},
        {"/v1/sessions/" + SESSION, 404},
        {"/v2/health", 404},
    };
    for (const auto& [path, status] : cases) {
        expect_refusal(client_.Get(path.c_str()), status, path);
    }
    // Uploads and deletes check their path as downloads do, before anything is stored or removed.
    expect_refusal(
        client_.Post(chunk_path(0, "ABCDEFGH1J").c_str(), "x", "application/octet-stream"), 400,
        "upload to a malformed session");
    expect_refusal(client_.Delete(chunk_path(0, SESSION, "short").c_str()), 400,
                   "delete with a malformed file ID");
    EXPECT_EQ(relay_->stored_chunk_count(), 0u);
    // The largest 7-digit index is fine.
    EXPECT_EQ(
        client_
            .Post(("/v1/sessions/" + SESSION + "/files/" + FILE_ID + "/chunks/9999999").c_str(),
                  "x", "application/octet-stream")
            ->status,
        200);
}

TEST_P(RelayServerTest, MessageBodiesMustBeBoundedJsonObjects) {
    // The length of the JSON around an empty "p", 21 bytes here. Filling "p" with 65,536 - 21 =
    // 65,515 letters, which need no escaping, makes a body of exactly 64 KiB, the largest allowed.
    const std::string frame = json({{"sender", "A"}, {"p", ""}}).dump();
    const std::string largest =
        json({{"sender", "A"}, {"p", std::string(64 * 1024 - frame.size(), 'x')}}).dump();
    ASSERT_EQ(largest.size(), 64u * 1024);
    EXPECT_EQ(client_.Post(messages_path().c_str(), largest, "application/json")->status, 200);

    // The first body is 64 KiB of letters plus 8 bytes of JSON, just over the limit. The last one
    // is well-formed JSON, refused for its 200 nested arrays.
    const std::vector<std::pair<std::string, int>> cases = {
        {json({{"p", std::string(64 * 1024, 'x')}}).dump(), 413},
        {std::string(2 * 1024 * 1024, ' '), 413},  // over every limit of the server
        {"[1, 2]", 400},
        {"\"text\"", 400},
        {"null", 400},
        {"", 400},
        {"{\"a\": ", 400},
        {"{\"a\": \"\xff\"}", 400},  // not UTF-8
        {"{\"a\": " + std::string(200, '[') + std::string(200, ']') + "}", 400},
    };
    for (const auto& [body, status] : cases) {
        expect_refusal(client_.Post(messages_path().c_str(), body, "application/json"), status,
                       body.substr(0, 40));
    }
    // Only the largest allowed message was stored; the refused bodies left nothing behind.
    EXPECT_EQ(poll("?after=0").size(), 1u);
}

TEST_P(RelayServerTest, ChunkSizeIsBounded) {
    ASSERT_EQ(upload(0, random_bytes(SEALED_CHUNK_BYTES))->status, 200);
    expect_refusal(upload(1, random_bytes(SEALED_CHUNK_BYTES + 1)), 413, "one byte over");
    EXPECT_EQ(relay_->stored_chunk_count(), 1u);
    // The refusal closed that connection; the next request still gets through.
    EXPECT_EQ(client_.Get("/health")->status, 200);
}

TEST_P(RelayServerTest, OversizedChunkSentInPiecesIsRefused) {
    const std::string body = random_bytes(SEALED_CHUNK_BYTES + 10);
    // The body comes from a callback with no length given, so it goes out in HTTP chunks without a
    // Content-Length. The relay cannot refuse it by its header and must count the bytes as they
    // come in.
    const auto result = client_.Post(
        chunk_path(0).c_str(),
        [&](std::size_t offset, httplib::DataSink& sink) {
            // The client calls this again with the offset reached so far. The 1,048,614 bytes make
            // sixteen pieces of 65,536 and a last one of 38, if the relay takes them all.
            if (offset < body.size()) {
                sink.write(body.data() + offset,
                           std::min<std::size_t>(65536, body.size() - offset));
            } else {
                // Without a length, this call is what ends the body; otherwise the client would go
                // on asking for more.
                sink.done();
            }
            return true;
        },
        "application/octet-stream");
    expect_refusal(result, 413, "chunked upload over the limit");
    EXPECT_EQ(relay_->stored_chunk_count(), 0u);
}

// A free function because its result is needed for the base fixture's constructor, before the
// derived object exists.
ServerOptions small_limits() {
    ServerOptions options = test_relay_options();
    options.max_messages_per_mailbox = 3;
    options.max_total_chunk_bytes = 2000;
    return options;
}

class RelayLimitsTest : public RelayServerTest {
  protected:
    RelayLimitsTest() : RelayServerTest(small_limits()) {}
};
INSTANTIATE_TEST_SUITE_P(Stores, RelayLimitsTest, ::testing::ValuesIn(ALL_STORES), StoreName());

TEST_P(RelayLimitsTest, FullMailboxAnswers429UntilThePeerHasFetched) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(post_message({{"sender", "AAAAAAAA"}, {"i", i}})->status, 200);
    }
    expect_refusal(post_message({{"sender", "AAAAAAAA"}}), 429, "fourth message");
    // Neither the sender's own poll nor a poll that names no client counts as delivery.
    EXPECT_EQ(poll("?after=0&exclude=AAAAAAAA").size(), 0u);
    EXPECT_EQ(poll("?after=0").size(), 3u);
    // The cap belongs to the mailbox, not to the sender, so the peer is refused as well although
    // it has posted nothing.
    expect_refusal(post_message({{"sender", "BBBBBBBB"}}), 429, "other mailbox user");

    // Mailboxes are separate.
    EXPECT_EQ(post_message({{"sender", "AAAAAAAA"}}, OTHER_SESSION)->status, 200);

    // Once the peer has what it asked for, those messages make room; seq keeps counting (one
    // counter serves every mailbox, and the other mailbox took 4).
    EXPECT_EQ(poll("?after=0&exclude=BBBBBBBB").size(), 3u);
    const auto fourth = post_message({{"sender", "AAAAAAAA"}, {"i", 3}});
    ASSERT_EQ(fourth->status, 200);
    // The first three posts took 1 to 3, the two refused ones took no number and the other mailbox
    // took 4, so this one gets 5.
    EXPECT_EQ(body_of(fourth)["seq"].get<int>(), 5);
    const json left = poll("?after=0");
    // The post cleared out all three fetched messages, not just the one whose place it needed.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["seq"].get<int>(), 5);
}

TEST_P(RelayLimitsTest, TotalChunkBytesAreBounded) {
    ASSERT_EQ(upload(0, std::string(1200, 'a'))->status, 200);
    // 1,200 + 801 = 2,001 is one byte over the cap of 2,000; the 800 bytes that follow fill it
    // exactly.
    expect_refusal(upload(1, std::string(801, 'b')), 507, "over the total");
    ASSERT_EQ(upload(1, std::string(800, 'b'))->status, 200);
    // Replacing a chunk counts only the difference.
    EXPECT_EQ(upload(0, std::string(1200, 'c'))->status, 200);
    // Deleting gives 800 bytes back, which the next upload takes up again, so the total ends at
    // the cap once more.
    ASSERT_EQ(client_.Delete(chunk_path(1).c_str())->status, 200);
    EXPECT_EQ(upload(2, std::string(800, 'd'))->status, 200);
    EXPECT_EQ(relay_->stored_chunk_bytes(), 2000u);
}

ServerOptions short_expiry() {
    ServerOptions options = test_relay_options();
    // Short enough to wait for in a test, yet long enough for steps that follow each other
    // directly.
    options.expiry = std::chrono::seconds(1);
    return options;
}

class RelayExpiryTest : public RelayServerTest {
  protected:
    RelayExpiryTest() : RelayServerTest(short_expiry()) {}
};
INSTANTIATE_TEST_SUITE_P(Stores, RelayExpiryTest, ::testing::ValuesIn(ALL_STORES), StoreName());

TEST_P(RelayExpiryTest, UnclaimedChunksAndIdleMailboxesExpire) {
    ASSERT_EQ(upload(0, "old")->status, 200);
    ASSERT_EQ(post_message({{"sender", "AAAAAAAA"}})->status, 200);
    // Half a second longer than the expiry, which leaves the sweeper time to run.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Read before any request asks for the chunk, so a lookup that drops expired chunks cannot be
    // what emptied the store.
    EXPECT_EQ(relay_->stored_chunk_count(), 0u);  // the sweeper's work
    expect_refusal(download(0, true), 404, "expired chunk");
    EXPECT_EQ(poll("?after=0").size(), 0u);
    // A mailbox that was forgotten numbers on above what its sessions saw, or they would never
    // ask for the new messages.
    EXPECT_EQ(body_of(post_message({{"sender", "AAAAAAAA"}}))["seq"].get<int>(), 2);
}

// Holds the store but no relay: the tests start their relays themselves, and the store outlives
// them.
class RelayRestart : public ::testing::TestWithParam<StoreKind> {
  protected:
    static std::uint64_t post(const TestRelay& relay, const json& message) {
        httplib::Client client(relay.url());
        const auto result =
            client.Post(messages_path().c_str(), message.dump(), "application/json");
        // An EXPECT because the helper returns a value, and ASSERT works only in functions that
        // return void.
        EXPECT_EQ(result->status, 200);
        return json::parse(result->body)["seq"].get<std::uint64_t>();
    }

    TestStore store_{GetParam()};
};
INSTANTIATE_TEST_SUITE_P(Stores, RelayRestart, ::testing::ValuesIn(ALL_STORES), StoreName());

// Sessions ask for seq > the last one they saw, so a relay restarted, with its store or
// without it, must go on numbering above it.
TEST_P(RelayRestart, NumbersAboveWhatTheStoreHadIssued) {
    ServerOptions options = store_.with(test_relay_options());
    options.first_seq = 0;  // as a real relay runs
    std::uint64_t before = 0;
    {
        // The block ends the first relay before the second one starts, so the two do not hold the
        // same store at once.
        TestRelay first(RelayTransport::http, options);
        post(first, {{"sender", "AAAAAAAA"}});
        before = post(first, {{"sender", "AAAAAAAA"}});
    }
    TestRelay second(RelayTransport::http, options);
    // Only "greater" is asked for, not the next number: a store that lost its contents cannot know
    // the last seq, so a gap is allowed.
    EXPECT_GT(post(second, {{"sender", "AAAAAAAA"}}), before);
}

// A class of its own because googletest instantiates by suite: tests under RelayRestart would also
// run on the stores that keep nothing across a restart.
class DurableRestart : public RelayRestart {};
INSTANTIATE_TEST_SUITE_P(Stores, DurableRestart, ::testing::ValuesIn(DURABLE_STORES), StoreName());

// A relay started again on the same store serves what had not expired, as it was, and counts
// it against the caps; expiry runs on the wall clock across the gap.
TEST_P(DurableRestart, ServesEveryUnexpiredMailboxAndChunk) {
    ServerOptions options = store_.with(test_relay_options());
    // The times that follow are built around these 3 seconds. Chunk 0 is stored at 0 s and chunk 1
    // at 2 s; the second relay starts at about 3.2 s, when the first is past its expiry and the
    // second is about 1.2 s old.
    options.expiry = std::chrono::seconds(3);
    const httplib::Headers retain = {{"X-Velorin-Retain-Chunk", "1"}};
    const std::string fresh = random_bytes(SEALED_CHUNK_BYTES);
    json before;
    {
        TestRelay first(RelayTransport::http, options);
        httplib::Client client(first.url());
        post(first, {{"sender", "AAAAAAAA"}, {"text", "\u00e9"}});
        ASSERT_EQ(client.Post(chunk_path(0).c_str(), "old", "application/octet-stream")->status,
                  200);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        post(first, {{"sender", "BBBBBBBB"}, {"n", 2}});
        ASSERT_EQ(client.Post(chunk_path(1).c_str(), fresh, "application/octet-stream")->status,
                  200);
        // Taken while the first relay still runs, with seq and received_at in it, so the
        // comparison after the restart also shows that neither was assigned anew.
        before = json::parse(client.Get((messages_path() + "?after=0").c_str())->body);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    TestRelay second(RelayTransport::http, options);
    httplib::Client client(second.url());
    // Both messages are expected, though the first is 3.2 s old by now: the mailbox was in use at
    // 2 s, and it expires as a whole.
    EXPECT_EQ(json::parse(client.Get((messages_path() + "?after=0").c_str())->body), before);
    const auto kept = client.Get(chunk_path(1).c_str(), retain);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 200);
    EXPECT_TRUE(kept->body == fresh);
    EXPECT_EQ(client.Get(chunk_path(0).c_str(), retain)->status, 404) << "stored 3.2 s ago";
    EXPECT_EQ(second->stored_chunk_count(), 1u);
    // Only the chunk that is left counts; the expired one's 3 bytes are not in the total.
    EXPECT_EQ(second->stored_chunk_bytes(), SEALED_CHUNK_BYTES);
}

TEST_P(RelayServerTest, ClockOffsetShiftsReceivedAt) {
    ASSERT_EQ(post_message({{"n", 1}})->status, 200);
    relay_->set_clock_offset(std::chrono::seconds(-1000));
    ASSERT_EQ(post_message({{"n", 2}})->status, 200);
    const json all = poll("?after=0");
    ASSERT_EQ(all.size(), 2u);
    // The second message was stamped with a clock set 1,000 s back, so first minus second is 1,000
    // less the moment between the posts; 5 s of tolerance covers that. The list is still in
    // posting order, although the times run backwards.
    const double shift = all[0]["received_at"].get<double>() - all[1]["received_at"].get<double>();
    EXPECT_NEAR(shift, 1000.0, 5.0);
}

TEST_P(RelayServerTest, TestHooksIgnoreExcludeAndDropChunks) {
    ASSERT_EQ(post_message({{"sender", "AAAAAAAA"}})->status, 200);
    // With the hook on, a sender gets its own message back despite exclude; turning it off
    // restores the filter for the same mailbox.
    relay_->set_ignore_exclude(true);
    EXPECT_EQ(poll("?after=0&exclude=AAAAAAAA").size(), 1u);
    relay_->set_ignore_exclude(false);
    EXPECT_EQ(poll("?after=0&exclude=AAAAAAAA").size(), 0u);

    relay_->set_drop_chunk_after_download(true);
    ASSERT_EQ(upload(0, "x")->status, 200);
    // The retain header is sent, yet the hook wins: the chunk is gone after this download.
    EXPECT_EQ(download(0, true)->status, 200);
    expect_refusal(download(0, true), 404, "dropped after its download");
}

TEST_P(RelayServerTest, FaultRulesMatchMethodAndPathAndRunOut) {
    // The rule names a method, a part of the path, the status to answer, a delay and how many
    // requests it applies to. With a count of 2 the third upload goes through, and its chunk is
    // what the later download finds.
    relay_->add_fault({"POST", "/chunks/", 503, std::chrono::milliseconds(0), 2});
    expect_refusal(upload(0, "a"), 503, "first fault");
    expect_refusal(upload(0, "a"), 503, "second fault");
    EXPECT_EQ(upload(0, "a")->status, 200);
    // Another method on the same path is untouched.
    relay_->add_fault({"POST", "/chunks/", 500, std::chrono::milliseconds(0), -1});
    EXPECT_EQ(download(0, true)->status, 200);
    expect_refusal(upload(1, "b"), 500, "always");
    expect_refusal(upload(1, "b"), 500, "always");
    relay_->clear_faults();
    EXPECT_EQ(upload(1, "b")->status, 200);

    // An empty method matches the GET below. Status 0 leaves the real answer in place, so the
    // request is only delayed and still gets its 200.
    relay_->add_fault({"", "/health", 0, std::chrono::milliseconds(300), 1});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client_.Get("/health")->status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST(RelayAccess, RelayKeyIsRequiredWhenSet) {
    ServerOptions options = test_relay_options();
    options.relay_key = "correct horse";
    TestRelay relay(RelayTransport::http, options);
    httplib::Client client(relay.url());
    // The health route answers without a key, so a monitor does not need one.
    EXPECT_EQ(client.Get("/health")->status, 200);

    // The header must hold the whole key: one that is a letter short fails like a wrong or an
    // empty one. The right key in the token header does not count either.
    const std::vector<std::pair<httplib::Headers, int>> cases = {
        {{}, 401},
        {{{"X-Velorin-Relay-Key", "wrong"}}, 401},
        {{{"X-Velorin-Relay-Key", "correct hors"}}, 401},
        {{{"X-Velorin-Relay-Key", ""}}, 401},
        {{{"X-Velorin-Relay-Token", "correct horse"}}, 401},
        {{{"X-Velorin-Relay-Key", "correct horse"}}, 200},
    };
    for (const auto& [headers, status] : cases) {
        const auto post = client.Post(messages_path().c_str(), headers, "{}", "application/json");
        const auto get = client.Get(messages_path().c_str(), headers);
        const auto chunk =
            client.Post(chunk_path(0).c_str(), headers, "c", "application/octet-stream");
        // Pointers because httplib's results can be moved but not copied, and a list in braces
        // would copy them.
        for (const auto* result : {&post, &get, &chunk}) {
            ASSERT_TRUE(*result);
            EXPECT_EQ((*result)->status, status);
        }
        if (status == 401) {
            expect_refusal(get, 401, "refused poll");
            // The refusal must not give the expected key away in its text.
            EXPECT_EQ((*get).body.find("correct horse"), std::string::npos);
        }
    }
    EXPECT_EQ(relay->stored_chunk_count(), 1u);
}

TEST(RelayAccess, TokenValidatorScopesTokensToTheirSession) {
    TestRelay relay;
    // The validator gets the token from the header and the session ID from the path, and its true
    // or false decides the request.
    relay->set_token_validator([](const std::string& token, const std::string& session_id) {
        return token == "token-for-" + session_id;
    });
    httplib::Client client(relay.url());
    const auto status_of = [&](const std::string& session, const std::string& token) {
        httplib::Headers headers;
        // An empty token stands for no header at all, which makes the request anonymous.
        if (!token.empty()) {
            headers.emplace("X-Velorin-Relay-Token", token);
        }
        return client.Get(messages_path(session).c_str(), headers)->status;
    };
    EXPECT_EQ(status_of(SESSION, "token-for-" + SESSION), 200);
    EXPECT_EQ(status_of(OTHER_SESSION, "token-for-" + OTHER_SESSION), 200);
    // A token that is good for one session opens no other: the validator is asked about the
    // session in the path.
    EXPECT_EQ(status_of(OTHER_SESSION, "token-for-" + SESSION), 401);
    // With a validator installed, a loopback relay no longer serves anonymous requests.
    EXPECT_EQ(status_of(SESSION, ""), 401);
    EXPECT_EQ(client.Get("/health")->status, 200);
}

TEST(RelayAccess, ExposedHostNeedsAnAccessRule) {
    ServerOptions options = test_relay_options();
    options.host = "0.0.0.0";
    RelayServer refused(options);
    try {
        refused.start();
        // FAIL records the failure and returns without throwing, so the catch below sees only what
        // start threw.
        FAIL() << "started on every interface without access control";
    } catch (const std::runtime_error& error) {
        // The message must name the flag that solves the problem, since the program's user reads
        // it on the command line.
        EXPECT_NE(std::string(error.what()).find("--relay-key"), std::string::npos);
    }

    options.relay_key = "k";
    RelayServer keyed(options);
    EXPECT_NO_THROW(keyed.start());
    keyed.stop();
}

TEST(RelayStartup, BadTlsFilesAndBusyPortsFailToStart) {
    velorin::testing::TempDir folder;
    ServerOptions options = test_relay_options();
    options.tls_cert_file = (folder.path() / "missing.pem").string();
    options.tls_key_file = (folder.path() / "missing-key.pem").string();
    // Both files are missing, and that must show at startup instead of at the first connection.
    EXPECT_THROW(RelayServer(options).start(), std::runtime_error);

    TestRelay first;
    ServerOptions same_port = test_relay_options();
    // The first relay is still running and holds this port, so the second one cannot listen on it.
    same_port.port = first->port();
    EXPECT_THROW(RelayServer(same_port).start(), std::runtime_error);
}

TEST(RelayStartup, StopDoesNotWaitForIdleKeepAliveConnections) {
    TestRelay relay;
    httplib::Client client(relay.url());
    // Keeps the connection open after the first answer, which gives the server an idle connection
    // to deal with when it stops.
    client.set_keep_alive(true);
    ASSERT_EQ(client.Get("/health")->status, 200);
    // The server would otherwise keep that idle connection for its 10 s keep-alive time.
    const auto start = std::chrono::steady_clock::now();
    relay->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // An empty result converts to false: nothing listens on the port any more.
    EXPECT_FALSE(client.Get("/health"));
}

TEST(RelayTls, ServesWithACertificateTheClientVerifies) {
    TestRelay relay(RelayTransport::tls);
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // a prefix.
    ASSERT_EQ(relay.url().rfind("https://127.0.0.1:", 0), 0u);

    httplib::Client trusting(relay.url());
    trusting.set_ca_cert_path(relay.ca_file().c_str());
    trusting.enable_server_certificate_verification(true);
    const std::string sealed = random_bytes(SEALED_CHUNK_BYTES);
    // A chunk of the largest size goes up and comes back, so the TLS path is tried with a full
    // body and not just a short answer.
    ASSERT_EQ(trusting.Post(chunk_path(0).c_str(), sealed, "application/octet-stream")->status,
              200);
    const auto fetched = trusting.Get(chunk_path(0).c_str());
    ASSERT_TRUE(fetched);
    EXPECT_TRUE(fetched->body == sealed);

    // The same name checked against "localhost", which the certificate also names.
    httplib::Client by_name("https://localhost:" + std::to_string(relay->port()));
    by_name.set_ca_cert_path(relay.ca_file().c_str());
    by_name.enable_server_certificate_verification(true);
    EXPECT_EQ(by_name.Get("/health")->status, 200);

    // Without the test CA the certificate is not trusted.
    velorin::testing::TempDir other_folder;
    // A second set of certificates with a CA of its own: the client has a valid CA file to check
    // against, just not the one that signed the relay's certificate.
    const auto other = velorin::testing::make_test_certs(other_folder.path());
    httplib::Client stranger(relay.url());
    stranger.set_ca_cert_path(other.ca_file.c_str());
    stranger.enable_server_certificate_verification(true);
    const auto refused = stranger.Get("/health");
    EXPECT_FALSE(refused);
    // The kind of error is checked too, since a refused connection would also give an empty
    // result.
    EXPECT_EQ(refused.error(), httplib::Error::SSLServerVerification);
}

}  // namespace
}  // namespace velorin::relay
