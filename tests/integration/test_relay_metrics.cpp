// SPDX-License-Identifier: Apache-2.0
// The relay's metrics listener over real HTTP: what a short exchange and a refused chunk leave in
// the counters, held answers while they wait, and a listener that serves nothing else.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "support/relay_fixture.hpp"

namespace velorin::relay {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using velorin::testing::RelayTransport;
using velorin::testing::test_relay_options;
using velorin::testing::TestRelay;

// Each test starts its own relay, sends it requests over HTTP and then checks the metrics page.
// The page travels as text from scrape to samples, which turns it into a map, and tests look
// values up there either through requests or directly with at. The constants come in two kinds
// that must stay in step: full paths to send, and the label text under which the relay counts
// them.
const std::string SESSION = "ABCDEFGHIJ";
const std::string FILE_ID = "AbCdEfGhIjKlMnOpQrSt-_";
const std::string MESSAGES = "/v1/sessions/" + SESSION + "/messages";
const std::string CHUNKS = "/v1/sessions/" + SESSION + "/files/" + FILE_ID + "/chunks/";
// The braces are literal text on the page, standing where the IDs were, so requests for different
// sessions add to one sample.
const std::string MESSAGES_ROUTE = R"(route="/v1/sessions/{}/messages")";
const std::string CHUNK_ROUTE = R"(route="/v1/sessions/{}/files/{}/chunks/{}")";

ServerOptions metrics_options() {
    ServerOptions options = test_relay_options();
    // Port 0 turns the listener on at a free port, so tests ask metrics_port() for the real
    // number.
    options.metrics_port = 0;
    // Room for one 40 KiB chunk but not two: 40960 bytes fit in 65536, 81920 do not.
    options.max_session_chunk_bytes = 64 * 1024;
    return options;
}

// A failed scrape is recorded without ending the test, since a fatal assertion cannot be used in a
// function that returns a value. The empty page then gives an empty map, on which at throws and
// requests returns 0.
std::string scrape(TestRelay& relay) {
    httplib::Client client("127.0.0.1", relay->metrics_port());
    const auto result = client.Get("/metrics");
    if (!result || result->status != 200) {
        ADD_FAILURE() << "the metrics listener did not answer";
        return {};
    }
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return result->body;
}

// Sample name with its labels, as written, to value.
std::map<std::string, double> samples(const std::string& page) {
    std::map<std::string, double> out;
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
        // The empty check must come first, because front() on an empty string is undefined.
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // Splitting at the last space keeps label values that contain spaces whole. It relies on
        // the value ending the line: a trailing timestamp would be read as the value. For example,
        // "velorin_relay_stored_chunks 1" becomes that name mapped to 1.
        const std::size_t space = line.rfind(' ');
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

double requests(const std::map<std::string, double>& page, const std::string& route,
                const std::string& method, int status) {
    // The key is matched as exact text, so the labels must keep the page's order: route, method,
    // status.
    const std::string key = "velorin_relay_requests_total{" + route + ",method=\"" + method +
                            "\",status=\"" + std::to_string(status) + "\"}";
    const auto found = page.find(key);
    // A missing sample counts as 0, so a misspelt label looks the same as a request that never
    // happened. Expect a nonzero count to prove that the key is right.
    return found == page.end() ? 0 : found->second;
}

TEST(RelayMetrics, AnExchangeIsCountedByRouteStatusAndStore) {
    TestRelay relay(RelayTransport::http, metrics_options());
    httplib::Client client(relay.url());
    const json message = {{"type", "hello"}, {"sender", "a"}};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(client.Post(MESSAGES, message.dump(), "application/json")->status, 200);
    }
    ASSERT_EQ(client.Get(MESSAGES + "?after=0&exclude=b")->status, 200);
    const std::string chunk(40 * 1024, 'x');
    ASSERT_EQ(client.Post(CHUNKS + "0", chunk, "application/octet-stream")->status, 200);
    // Over the session's 64 KiB: refused by its quota.
    ASSERT_EQ(client.Post(CHUNKS + "1", chunk, "application/octet-stream")->status, 507);
    // The header keeps the chunk in the store after it is served; the stored chunk gauges below
    // rely on that.
    ASSERT_EQ(client.Get(CHUNKS + "0", {{"X-Velorin-Retain-Chunk", "1"}})->status, 200);
    // The unknown path carries the session ID on purpose, so the search of the page also covers
    // unmatched paths.
    ASSERT_EQ(client.Get("/nowhere/" + SESSION)->status, 404);

    const std::string page = scrape(relay);
    EXPECT_EQ(page.find(SESSION), std::string::npos) << "a session ID reached the metrics";
    const auto values = samples(page);
    EXPECT_EQ(requests(values, MESSAGES_ROUTE, "POST", 200), 2);
    EXPECT_EQ(requests(values, MESSAGES_ROUTE, "GET", 200), 1);
    EXPECT_EQ(requests(values, CHUNK_ROUTE, "POST", 200), 1);
    EXPECT_EQ(requests(values, CHUNK_ROUTE, "POST", 507), 1);
    EXPECT_EQ(requests(values, CHUNK_ROUTE, "GET", 200), 1);
    EXPECT_EQ(requests(values, R"(route="none")", "any", 404), 1);
    // A lower bound, as the message bodies add to it. The refused chunk counts as received too,
    // hence twice 40960 bytes.
    EXPECT_GE(values.at("velorin_relay_received_bytes_total"), 2 * chunk.size());
    EXPECT_GE(values.at("velorin_relay_sent_bytes_total"), chunk.size());
    EXPECT_EQ(values.at(R"(velorin_relay_quota_refusals_total{reason="session_full"})"), 1);
    // Using at also requires the sample to be on the page while it is still zero.
    EXPECT_EQ(values.at(R"(velorin_relay_quota_refusals_total{reason="storage_full"})"), 0);
    EXPECT_EQ(values.at("velorin_relay_stored_chunks"), 1);
    EXPECT_EQ(values.at("velorin_relay_stored_chunk_bytes"), chunk.size());
    // The refused put is timed as well, so one stored chunk goes with a count of two.
    EXPECT_EQ(values.at(R"(velorin_relay_store_seconds_count{op="put_chunk"})"), 2);
    EXPECT_EQ(values.at(R"(velorin_relay_store_seconds_bucket{op="put_chunk",le="+Inf"})"), 2);
    EXPECT_EQ(values.at(R"(velorin_relay_store_seconds_count{op="append_message"})"), 2);
    EXPECT_GT(values.at("process_resident_memory_bytes"), 0);
}

TEST(RelayMetrics, HeldAnswersAreAGaugeAndExpiriesACounter) {
    ServerOptions options = metrics_options();
    options.expiry = 1s;  // swept every 250 ms
    TestRelay relay(RelayTransport::http, options);
    // The request blocks until a message arrives, so it runs on its own thread with its own
    // client.
    auto held = std::async(std::launch::async, [&] {
        httplib::Client client(relay.url());
        // Bounds the wait if the test ends early, because the future's destructor blocks until the
        // request returns.
        client.set_read_timeout(10s);
        return client.Get(MESSAGES + "?after=0&exclude=me&wait=30");
    });
    const auto gauge = [&] { return samples(scrape(relay)).at("velorin_relay_held_answers"); };
    // Polls for about four seconds at most. The message must not be posted before the request is
    // held, or it would be answered without the gauge ever showing 1.
    for (int i = 0; i < 200 && gauge() != 1; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(gauge(), 1);
    httplib::Client client(relay.url());
    // The sender must differ from the excluded "me", or the held request would not be answered by
    // this message.
    const json message = {{"type", "hello"}, {"sender", "other"}};
    ASSERT_EQ(client.Post(MESSAGES, message.dump(), "application/json")->status, 200);
    const auto answer = held.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(gauge(), 0);

    // The mailbox, idle past the expiry, is swept.
    const auto expired = [&] {
        return samples(scrape(relay)).at("velorin_relay_expired_items_total");
    };
    // About four seconds of polling leaves ample room for the one second expiry plus a sweep
    // interval.
    for (int i = 0; i < 200 && expired() == 0; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(expired(), 1);
}

TEST(RelayMetrics, TheListenerServesOnlyGetMetrics) {
    TestRelay relay(RelayTransport::http, metrics_options());
    httplib::Client client("127.0.0.1", relay->metrics_port());
    EXPECT_EQ(client.Get("/health")->status, 404);
    EXPECT_EQ(client.Get(MESSAGES)->status, 404);
    // Checks that a POST does not succeed, leaving the exact refusal status open.
    EXPECT_NE(client.Post("/metrics", "", "text/plain")->status, 200);
    // Nor does the relay's own port serve the metrics.
    httplib::Client relay_client(relay.url());
    EXPECT_EQ(relay_client.Get("/metrics")->status, 404);
}

TEST(RelayMetrics, OffByDefaultAndAnAddressInUseStopsTheStart) {
    TestRelay plain;
    EXPECT_EQ(plain->metrics_port(), 0);

    TestRelay first(RelayTransport::http, metrics_options());
    ServerOptions taken = metrics_options();
    // The first relay has to stay alive here, since it is what keeps the port occupied.
    taken.metrics_port = first->metrics_port();
    EXPECT_THROW(TestRelay(RelayTransport::http, taken), std::runtime_error);
}

}  // namespace
}  // namespace velorin::relay
