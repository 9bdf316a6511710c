// SPDX-License-Identifier: Apache-2.0
// Secrets never need the command line, which every user of the machine can read: pairing codes,
// invites, relay keys and relay tokens reach velorin-cli from a file, from standard input and from
// the environment, and the relay key reaches velorin-relay from a file or the environment. Each
// run is checked to work with the secret (the peers pair, the relay lets them in) and to hold it
// nowhere in /proc/PID/cmdline; a secret given as an argument still works and draws a warning.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/cli_processes.hpp"
#include "support/temp_dir.hpp"
#include "velorin/contacts/invite.hpp"

namespace {

using json = nlohmann::json;
using velorin::testing::ChildProcess;
using velorin::testing::events_of_type;
using velorin::testing::RelayProgram;
using namespace std::chrono_literals;

// The arguments a process runs with, as every user sees them.
std::string command_line_of(const ChildProcess& process) {
    std::ifstream in("/proc/" + std::to_string(process.pid()) + "/cmdline", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class CliSecrets : public ::testing::Test {
  protected:
    // A secret file as it should be kept: readable by its owner only.
    std::string secret_file(const std::string& name, const std::string& secret) {
        const auto path = folder_.path() / name;
        std::ofstream(path) << secret << "\n";
        std::filesystem::permissions(
            path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        return path.string();
    }

    // `velorin-cli session --json --timeout 60 --chat HELLO --until-chats 1` and `arguments`.
    std::unique_ptr<ChildProcess> session(std::vector<std::string> arguments,
                                          const std::map<std::string, std::string>& environment,
                                          const std::optional<std::string>& input = std::nullopt) {
        std::vector<std::string> all = {"session", "--json", "--timeout",     "60",
                                        "--chat",  "hello",  "--until-chats", "1"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return std::make_unique<ChildProcess>(VELORIN_CLI_BINARY, all, environment,
                                              input.value_or(std::string()));
    }

    // Both sessions pair and chat, say nothing on stderr, and hold none of `secrets` in their
    // arguments while they run (looked at once both have paired).
    void expect_paired_without_secrets_in_arguments(ChildProcess& one, ChildProcess& other,
                                                    const std::vector<std::string>& secrets) {
        std::vector<json> events[2];
        ChildProcess* runs[2] = {&one, &other};
        for (int side = 0; side < 2; ++side) {
            while (auto line = runs[side]->read_line(60s)) {
                events[side].push_back(json::parse(*line));
                if (events[side].back()["type"] == "ready") {
                    break;
                }
            }
            ASSERT_FALSE(events_of_type(events[side], "ready").empty())
                << runs[side]->read_stderr();
        }
        for (ChildProcess* run : runs) {
            const std::string arguments = command_line_of(*run);
            ASSERT_FALSE(arguments.empty());
            for (const std::string& secret : secrets) {
                EXPECT_EQ(arguments.find(secret), std::string::npos) << secret;
            }
        }
        for (ChildProcess* run : runs) {
            EXPECT_EQ(run->wait_for_exit(60s), 0);
            EXPECT_EQ(run->read_stderr(), "");
        }
    }

    velorin::testing::TempDir folder_;
};

// A relay that wants a key, given in a file; one peer takes the key from the environment and the
// code from a file, the other the key from a file and the code from standard input.
TEST_F(CliSecrets, CodesAndRelayKeysComeFromFilesStandardInputAndTheEnvironment) {
    const std::string key = "relay-key-7f3a9c";
    RelayProgram relay({"--port", "0", "--quiet", "--relay-key-file", secret_file("key", key)});
    EXPECT_EQ(command_line_of(relay).find(key), std::string::npos);
    const std::string code = velorin::testing::new_pairing_code();

    auto alice = session({"--relay", relay.url(), "--code-file", secret_file("code", code)},
                         {{"VELORIN_RELAY_KEY", key}});
    auto bob = session(
        {"--relay", relay.url(), "--code", "-", "--relay-key-file", secret_file("bob-key", key)},
        {}, code + "\n");
    expect_paired_without_secrets_in_arguments(*alice, *bob, {code, key});

    // The relay really wants it: without the key the same start is refused.
    ChildProcess stranger(
        VELORIN_CLI_BINARY,
        {"session", "--relay", relay.url(), "--code-file",
         secret_file("code2", velorin::testing::new_pairing_code()), "--timeout", "20"});
    EXPECT_EQ(stranger.wait_for_exit(30s), 1);
    EXPECT_NE(stranger.read_stderr().find("401"), std::string::npos);
}

// The same from the relay's side: its key from the environment, as its systemd unit gives it.
TEST_F(CliSecrets, TheRelayTakesItsKeyFromTheEnvironment) {
    const std::string key = "env-relay-key-2b";
    ChildProcess relay(VELORIN_RELAY_BINARY, {"--port", "0", "--quiet"},
                       {{"VELORIN_RELAY_KEY", key}});
    const auto line = relay.read_line();
    ASSERT_TRUE(line) << relay.read_stderr();
    const std::string url = json::parse(*line)["url"].get<std::string>();
    const std::string code = velorin::testing::new_pairing_code();
    auto alice = session({"--relay", url, "--code-file", secret_file("code", code)},
                         {{"VELORIN_RELAY_KEY", key}});
    auto bob = session({"--relay", url, "--relay-key", "-"}, {{"VELORIN_CODE", code}}, key);
    expect_paired_without_secrets_in_arguments(*alice, *bob, {code, key});
}

// An invite from a file and from the environment; a relay token from standard input beside a
// code from a file, through a relay that admits only the tokens it issued.
TEST_F(CliSecrets, InvitesAndRelayTokensComeFromFilesStandardInputAndTheEnvironment) {
    RelayProgram relay({"--port", "0", "--quiet", "--api", "--token-secret-file",
                        (folder_.path() / "token.secret").string()});
    const auto make_invite = [&] {
        ChildProcess made(VELORIN_CLI_BINARY, {"invite", "--api", relay.url()});
        const auto invite = made.read_line();
        EXPECT_EQ(made.wait_for_exit(), 0) << made.read_stderr();
        return invite.value_or("");
    };
    const std::string invite = make_invite();
    auto alice = session({"--invite-file", secret_file("invite", invite)}, {});
    auto bob = session({}, {{"VELORIN_INVITE", invite}});
    expect_paired_without_secrets_in_arguments(*alice, *bob, {invite.substr(5, 40)});

    const std::string second = make_invite();
    const velorin::PairInvite parsed = velorin::parse_invite(second);
    auto carol = session({"--relay", relay.url(), "--code-file",
                          secret_file("code", parsed.pair_code.display()), "--relay-token", "-"},
                         {}, parsed.relay_token);
    auto dave = session({"--invite", "-"}, {}, second);
    expect_paired_without_secrets_in_arguments(
        *carol, *dave, {parsed.relay_token, parsed.pair_code.secret, second.substr(5, 40)});
}

TEST_F(CliSecrets, ASecretOnTheCommandLineWorksButIsWarnedAbout) {
    RelayProgram relay({"--port", "0", "--quiet"});
    const std::string code = velorin::testing::new_pairing_code();
    auto alice = session({"--relay", relay.url(), "--code", code}, {});
    auto bob = session({"--relay", relay.url(), "--code-file", secret_file("code", code)}, {});
    EXPECT_EQ(alice->wait_for_exit(60s), 0);
    EXPECT_EQ(bob->wait_for_exit(60s), 0);
    EXPECT_NE(alice->read_stderr().find(
                  "velorin-cli: warning: a pairing code given with --code can be read by every "
                  "user of this computer"),
              std::string::npos);
    EXPECT_EQ(bob->read_stderr(), "");

    ChildProcess relay_with_key(VELORIN_RELAY_BINARY,
                                {"--port", "0", "--quiet", "--relay-key", "visible-key"});
    ASSERT_TRUE(relay_with_key.read_line());
    relay_with_key.signal(SIGTERM);
    EXPECT_EQ(relay_with_key.wait_for_exit(), 0);
    EXPECT_NE(relay_with_key.read_stderr().find("velorin-relay: warning: --relay-key on the "
                                                "command line can be read by every user"),
              std::string::npos);
}

TEST_F(CliSecrets, UnusableSecretSourcesAreBadArguments) {
    const std::string empty = secret_file("empty", "  ");
    const std::string code = secret_file("code", velorin::testing::new_pairing_code());
    const std::string missing = (folder_.path() / "missing").string();
    const struct {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        std::string in_stderr;
    } cases[] = {
        {{"session", "--relay", "http://x", "--code-file", missing}, {}, "Cannot read --code-file"},
        {{"session", "--relay", "http://x", "--code-file", empty}, {}, "is empty"},
        {{"session", "--relay", "http://x", "--code", "-", "--relay-key", "-"},
         {},
         "Only one secret can come from standard input"},
        {{"session", "--relay", "http://x", "--code-file", code, "--code", "x"},
         {},
         "Give the pairing code once"},
        {{"session", "--relay", "http://x"},
         {{"VELORIN_CODE", "VL1-A"}, {"VELORIN_INVITE", "QVL1-B"}},
         "exactly one"},
        {{"send", "--relay", "http://x", "--code-file", code, "f"}, {}, "takes no code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in_stderr);
        ChildProcess run(VELORIN_CLI_BINARY, c.arguments, c.environment, std::string());
        run.read_lines_until_exit(30s);
        EXPECT_EQ(run.wait_for_exit(), 2);
        EXPECT_NE(run.read_stderr().find(c.in_stderr), std::string::npos);
    }
    ChildProcess relay(VELORIN_RELAY_BINARY, {"--relay-key-file", missing});
    EXPECT_EQ(relay.wait_for_exit(), 2);
    EXPECT_NE(relay.read_stderr().find("cannot read --relay-key-file " + missing),
              std::string::npos);
}

}  // namespace
