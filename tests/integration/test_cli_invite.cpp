// SPDX-License-Identifier: Apache-2.0
// An invite made by velorin-cli against a velorin-relay process that runs the API service and
// requires its tokens: two command-line clients pair with it, a bare pairing code is refused.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/recording_http_server.hpp"
#include "support/temp_dir.hpp"
#include "velorin/contacts/invite.hpp"

namespace {

using json = nlohmann::json;
using velorin::testing::ChildProcess;
using namespace std::chrono_literals;

// Runs the command-line client and the relay as child processes and judges them by output lines,
// exit status and stderr. The fixture starts a relay for each of its tests and learns its URL from
// the first line it prints. In the pairing test an invite goes from the maker's stdout through
// parse_invite into two sessions, which must run at the same time because each waits for the
// other's chat. The plain test puts a recording HTTP server in the relay's place to feed the
// client chosen answers. The last two tests start relays of their own beside the fixture's.
class CliInviteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, so the URL must be read back from the relay's
        // output.
        relay_ = std::make_unique<ChildProcess>(
            VELORIN_RELAY_BINARY,
            std::vector<std::string>{"--port", "0", "--api", "--token-secret-file",
                                     secret_file_.string()});
        const auto line = relay_->read_line();
        // A fatal failure here keeps the test body from running, so no test goes on with an empty
        // url_.
        ASSERT_TRUE(line) << relay_->read_stderr();
        url_ = json::parse(*line)["url"].get<std::string>();
    }

    // Returns as soon as the process is started, so a caller can start the second peer before
    // reading from the first.
    std::unique_ptr<ChildProcess> session(const std::string& invite, const std::string& name,
                                          std::vector<std::string> arguments) {
        std::vector<std::string> all = {"session", "--invite", invite,      "--name",
                                        name,      "--json",   "--timeout", "60"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return std::make_unique<ChildProcess>(VELORIN_CLI_BINARY, all);
    }

    // Reads the process's output up to its end, so a second call on the same process would find no
    // earlier events.
    static std::vector<json> events_of(ChildProcess& process, const std::string& type) {
        std::vector<json> found;
        for (const auto& line : process.read_lines_until_exit(60s)) {
            // With exceptions off, a line that is not JSON becomes a discarded value, which
            // is_object() rejects, so stray output is skipped.
            json event = json::parse(line, nullptr, false);
            if (event.is_object() && event["type"] == type) {
                found.push_back(std::move(event));
            }
        }
        return found;
    }

    // Declaration order matters: secret_file_ is built from folder_, and since members are
    // destroyed in reverse, relay_ goes before the folder that holds its secret.
    velorin::testing::TempDir folder_;
    std::filesystem::path secret_file_ = folder_.path() / "token.secret";
    std::unique_ptr<ChildProcess> relay_;
    std::string url_;
};

TEST_F(CliInviteTest, TwoClientsPairThroughAnInviteAndABareCodeIsRefused) {
    ChildProcess maker(VELORIN_CLI_BINARY, {"invite", "--api", url_});
    const auto invite_line = maker.read_line();
    ASSERT_EQ(maker.wait_for_exit(), 0) << maker.read_stderr();
    ASSERT_TRUE(invite_line && invite_line->starts_with("QVL1-")) << invite_line.value_or("");
    const std::string invite = *invite_line;
    const velorin::PairInvite parsed = velorin::parse_invite(invite);
    // One relay process serves both the pairing traffic and the API, so both addresses in the
    // invite are the same.
    EXPECT_EQ(parsed.relay_url, url_);
    EXPECT_EQ(parsed.api_url, url_);
    ASSERT_FALSE(parsed.relay_token.empty());
    ASSERT_FALSE(parsed.contact_token.empty());

    auto alice =
        session(invite, "Alice", {"--chat", "hello through the invite", "--until-chats", "1"});
    auto bob = session(invite, "Bob", {"--chat", "hi Alice", "--until-chats", "1"});
    // A "chat" event carries a message received, so Alice's list is expected to hold Bob's text
    // and Bob's list hers.
    const auto alice_chats = events_of(*alice, "chat");
    const auto bob_chats = events_of(*bob, "chat");
    EXPECT_EQ(alice->wait_for_exit(), 0) << alice->read_stderr();
    EXPECT_EQ(bob->wait_for_exit(), 0) << bob->read_stderr();
    ASSERT_EQ(bob_chats.size(), 1U);
    EXPECT_EQ(bob_chats[0]["message"]["text"], "hello through the invite");
    ASSERT_EQ(alice_chats.size(), 1U);
    EXPECT_EQ(alice_chats[0]["message"]["text"], "hi Alice");

    // The same pairing code without the invite's token gets no access.
    ChildProcess bare(VELORIN_CLI_BINARY, {"session", "--relay", url_, "--code",
                                           parsed.pair_code.display(), "--timeout", "20"});
    // The 30 s wait is longer than the client's own 20 s timeout, so the client has time to end by
    // itself.
    bare.read_lines_until_exit(30s);
    EXPECT_EQ(bare.wait_for_exit(), 1);
    // Exit status 1 alone could come from another failure; the HTTP status 401 in the message ties
    // it to refused access.
    EXPECT_NE(bare.read_stderr().find("401"), std::string::npos);

    // The secret was made private, and the request log names no token.
    EXPECT_EQ(std::filesystem::status(secret_file_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The relay is stopped before its stderr is read, so the log searched below includes what it
    // wrote while shutting down.
    relay_->signal(SIGTERM);
    EXPECT_EQ(relay_->wait_for_exit(10s), 0);
    const std::string log = relay_->read_stderr();
    EXPECT_NE(log.find("POST /v1/invites 200"), std::string::npos) << log;
    for (const std::string& token : {parsed.relay_token, parsed.contact_token}) {
        // Each side of the first dot is searched for separately, so a partly logged token is
        // caught too: "abc.def" gives "abc" and "def". Without a dot, find returns npos, and npos
        // + 1 wraps to 0, so both searches use the whole token.
        EXPECT_EQ(log.find(token.substr(0, token.find('.'))), std::string::npos);
        EXPECT_EQ(log.find(token.substr(token.find('.') + 1)), std::string::npos);
    }
}

// Answers that would give an invite our own parser refuses fail, as the window's Create does.
TEST(CliInvite, AnAnswerWithoutUsableRelayAccessFails) {
    const std::string token_refused =
        "Invite creation failed: The API service sent no relay token.";
    const std::string relay_refused =
        "Invite creation failed: The API service named no relay and no relay URL is set.";
    // The first three rows spoil the token: empty, whitespace only, null. The next two have a good
    // token but a blank or absent relay_url and no flag. The last has a blank relay_url too, but
    // --relay supplies the address, so the invite is made.
    const struct {
        const char* answer;
        std::vector<std::string> relay_flag;
        std::string in_stderr;  // empty: the invite is made and names "http://relay.test"
    } cases[] = {
        {R"({"ok": true, "relay_token": "", "expires_at": 2000000000,
             "relay_url": "http://relay.test"})",
         {},
         token_refused},
        {R"({"ok": true, "relay_token": " \t ", "expires_at": 2000000000,
             "relay_url": "http://relay.test"})",
         {},
         token_refused},
        {R"({"ok": true, "relay_token": null, "expires_at": 2000000000,
             "relay_url": "http://relay.test"})",
         {},
         token_refused},
        {R"({"ok": true, "relay_token": "t", "expires_at": 2000000000, "relay_url": "  "})",
         {},
         relay_refused},
        {R"({"ok": true, "relay_token": "t", "expires_at": 2000000000})", {}, relay_refused},
        {R"({"ok": true, "relay_token": "t", "expires_at": 2000000000, "relay_url": " "})",
         {"--relay", "http://relay.test"},
         ""},
    };
    velorin::testing::RecordingHttpServer service;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // Set before the client starts, so its request meets this row's answer.
        service.always({200, c.answer});
        std::vector<std::string> arguments = {"invite", "--api", service.url()};
        arguments.insert(arguments.end(), c.relay_flag.begin(), c.relay_flag.end());
        ChildProcess maker(VELORIN_CLI_BINARY, arguments);
        const auto lines = maker.read_lines_until_exit(30s);
        const int status = maker.wait_for_exit();
        const std::string errors = maker.read_stderr();
        if (c.in_stderr.empty()) {
            EXPECT_EQ(status, 0) << errors;
            // Fatal because lines[0] is read next; a failure here also ends the loop.
            ASSERT_EQ(lines.size(), 1U);
            EXPECT_EQ(velorin::parse_invite(lines[0]).relay_url, "http://relay.test");
        } else {
            EXPECT_EQ(status, 1);
            // On failure stdout stays empty, so a caller reading it cannot take an error for an
            // invite.
            EXPECT_TRUE(lines.empty());
            EXPECT_NE(errors.find(c.in_stderr), std::string::npos) << errors;
        }
    }
}

TEST_F(CliInviteTest, ApiOptionsAreCheckedBeforeServing) {
    // Status 2 marks options refused as given. The last row's options are well formed, but /proc
    // lets nobody create a folder, so the start fails with status 1.
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* in_stderr;
    } cases[] = {
        {{"--api"}, 2, "--token-secret-file"},
        {{"--updates-dir", "x"}, 2, "need --api"},
        {{"--api", "--token-secret-file", "s", "--host", "0.0.0.0"}, 2, "--public-url"},
        {{"--api", "--token-secret-file", "s", "--relay-token-ttl", "0"}, 2, "whole number"},
        {{"--api", "--token-secret-file", "/proc/velorin/token.secret"},
         1,
         "cannot make the state folder /proc/velorin for /proc/velorin/token.secret"},
    };
    for (const auto& c : cases) {
        ChildProcess run(VELORIN_RELAY_BINARY, c.arguments);
        // An accepted set of options would leave the relay serving, so the wait is limited to 10
        // s.
        run.read_lines_until_exit(10s);
        EXPECT_EQ(run.wait_for_exit(), c.status) << c.in_stderr;
        const std::string errors = run.read_stderr();
        EXPECT_NE(errors.find(c.in_stderr), std::string::npos) << errors;
    }
}

// A relay started by hand, before anything made its state folder, makes it for itself alone.
TEST_F(CliInviteTest, AMissingStateFolderIsMadeForTheRelayAlone) {
    // Neither "state" nor "velorin-relay" exists yet, so the relay has two levels to make.
    const auto state = folder_.path() / "state" / "velorin-relay";
    ChildProcess relay(VELORIN_RELAY_BINARY,
                       {"--port", "0", "--quiet", "--api", "--token-secret-file",
                        (state / "token.secret").string()});
    // Waiting for the first line lets the relay finish its start before the file and folders are
    // looked at.
    ASSERT_TRUE(relay.read_line()) << relay.read_stderr();
    EXPECT_TRUE(std::filesystem::is_regular_file(state / "token.secret"));
    for (const auto& made : {state, state.parent_path()}) {
        // The mask keeps the nine read, write and execute bits. A folder needs the owner's execute
        // bit to be entered, hence 0700 here against 0600 for the secret file.
        EXPECT_EQ(std::filesystem::status(made).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all)
            << made;
    }
}

}  // namespace
