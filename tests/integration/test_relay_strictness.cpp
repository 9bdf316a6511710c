// SPDX-License-Identifier: Apache-2.0
// The relay's strict reading of requests (one Host, no folded lines, admission before the body,
// messages kept as posted, forward-secret TLS suites) against the clients as they are: the relay
// client of the sessions, the command-line client and a hand-driven older peer, over plain HTTP
// and TLS, through the relay program with a relay key.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/child_process.hpp"
#include "support/cli_processes.hpp"
#include "support/event_recorder.hpp"
#include "support/raw_http.hpp"
#include "support/scripted_peer.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"
#include "support/transfer_pair.hpp"
#include "velorin/net/http.hpp"
#include "velorin/net/relay_client.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::RelayProgram;
namespace fs = std::filesystem;

const std::string KEY = "strict-relay-key";
const std::string SESSION = "ABCDEFGHIJ";
const std::string FILE_ID = "StrictStrictStrictStri";

// One certificate for the whole test program: the HTTP client reads its CA file once.
const testing::TestCerts& certificates() {
    static testing::TempDir folder;
    static const testing::TestCerts certs = [] {
        auto made = testing::make_test_certs(folder.path());
        ::setenv("VELORIN_CA_FILE", made.ca_file.c_str(), 1);
        return made;
    }();
    return certs;
}

std::unique_ptr<RelayProgram> strict_relay(bool tls, bool keyed = true) {
    std::vector<std::string> arguments = {"--port", "0", "--quiet"};
    if (keyed) {
        arguments.insert(arguments.end(), {"--relay-key", KEY});
    }
    if (tls) {
        const auto& certs = certificates();
        arguments.insert(arguments.end(), {"--tls-cert", certs.cert_file.string(), "--tls-key",
                                           certs.key_file.string()});
    }
    return std::make_unique<RelayProgram>(arguments);
}

class StrictRelay : public ::testing::TestWithParam<bool> {
  protected:
    ~StrictRelay() override { http_close_idle_connections(); }
    std::unique_ptr<RelayProgram> relay_ = strict_relay(GetParam());
};
INSTANTIATE_TEST_SUITE_P(Transports, StrictRelay, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "tls" : "http"; });

// Every operation of the sessions' relay client, a whole sealed chunk included (its upload asks
// for "100 Continue", which comes once the key was checked).
TEST_P(StrictRelay, TheRelayClientOfTheSessionsIsServed) {
    const RelayClient client(relay_->url(), 10.0, KEY);
    EXPECT_EQ(client.health().value("storage", ""), "ok");
    const nlohmann::ordered_json message = {
        {"type", "hello"}, {"sender", "AAAAAAAA"}, {"text", "\u00e9 \"quoted\""}, {"n", 1.5}};
    client.post_message(SESSION, message);
    client.post_message(SESSION, {{"type", "hello"}, {"sender", "BBBBBBBB"}});
    const auto seen = client.get_messages(SESSION, 0, "BBBBBBBB");
    ASSERT_EQ(seen.size(), 1u);
    for (const auto& [name, value] : message.items()) {
        EXPECT_EQ(seen[0].at(name), value) << name;
    }
    Bytes chunk(1'048'604);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<std::uint8_t>(i * 7);
    }
    client.upload_chunk(SESSION, FILE_ID, 0, chunk);
    EXPECT_TRUE(client.download_chunk(SESSION, FILE_ID, 0, true) == chunk);
    client.delete_chunk(SESSION, FILE_ID, 0);
    EXPECT_THROW(client.download_chunk(SESSION, FILE_ID, 0, true), RelayError);
}

TEST_P(StrictRelay, CommandLineClientsPairAndMoveAFile) {
    testing::TempDir folder;
    const fs::path source = folder.path() / "strict.bin";
    testing::write_pattern_file(source, 3 * testing::MiB + 17, 5);
    const fs::path inbox = folder.path() / "inbox";
    fs::create_directories(inbox);
    const std::string code = testing::new_pairing_code();
    const std::vector<std::string> common = {
        "session", "--relay", relay_->url(), "--code", code, "--relay-key", KEY, "--timeout", "60"};
    std::vector<std::string> send = common;
    send.insert(send.end(), {"--name", "Alice", "--send", source.string(), "--until-sent", "1"});
    std::vector<std::string> receive = common;
    receive.insert(receive.end(),
                   {"--name", "Bob", "--receive-dir", inbox.string(), "--until-files", "1"});
    ChildProcess sender(VELORIN_CLI_BINARY, send);
    ChildProcess receiver(VELORIN_CLI_BINARY, receive);
    EXPECT_EQ(receiver.wait_for_exit(90s), 0) << receiver.read_stderr();
    EXPECT_EQ(sender.wait_for_exit(90s), 0) << sender.read_stderr();
    EXPECT_EQ(testing::file_sha256(inbox / "strict.bin"), testing::file_sha256(source));
}

// A peer that announces no capabilities sends a legacy file one request at a time; the session
// of today takes it. (The scripted peer carries no key: this relay is open.)
TEST_P(StrictRelay, AnOlderPeerSendsALegacyFileToTodaysSession) {
    const auto open = strict_relay(GetParam(), false);
    testing::TempDir folder;
    testing::EventRecorder events;
    const PairCode code = generate_pair_code();
    testing::ScriptedPeer peer(open->url(), code);
    auto session = testing::start_paired_with(peer, open->url(), "Bob", events);
    ASSERT_TRUE(session);
    peer.post_secure("intro", {{"display_name", "Alice"}});
    ASSERT_TRUE(events.wait_for("peer"));
    const std::string content(2 * testing::MiB + 5, 'o');
    const json offer = peer.send_file("older.bin", content, false);
    ASSERT_TRUE(events.wait_for("file_offer", {}, 20s));
    session->download_offer(offer, folder.path());
    ASSERT_TRUE(events.wait_for("received", {}, 30s));
    std::ifstream received(folder.path() / "older.bin", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(received), {}) == content);
    EXPECT_TRUE(testing::stop_and_release(session));
}

// What no client of ours sends is refused, while what they do send passes: a relay key checked
// before the body, and a health check in HTTP/1.0 without Host as proxies send it.
TEST(StrictRelayRaw, WhatTheClientsSendPassesAndNothingElse) {
    const auto relay = strict_relay(false);
    const struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"a keyed post",
         "POST /v1/sessions/" + SESSION + "/messages HTTP/1.1\r\nHost: r\r\nX-Velorin-Relay-Key: " +
             KEY + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
         200},
        {"a post without the key, asking to continue",
         "POST /v1/sessions/" + SESSION +
             "/messages HTTP/1.1\r\nHost: r\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
         401},
        {"a proxy's health check", "GET /health HTTP/1.0\r\n\r\n", 200},
        {"a request without Host", "GET /health HTTP/1.1\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        testing::RawConnection connection(relay->port());
        ASSERT_TRUE(connection.send(c.request)) << c.what;
        const auto answer = connection.read_answer(5s);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what;
    }
}

}  // namespace
}  // namespace velorin
