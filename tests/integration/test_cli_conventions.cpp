// SPDX-License-Identifier: Apache-2.0
// The conventions of both programs: --help and -h (also per command, and `help COMMAND`) print
// the usage on stdout and exit 0, --version prints the version, bad arguments print the usage on
// stderr and exit 2.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "velorin/common/version.hpp"

namespace {

using velorin::testing::ChildProcess;
using namespace std::chrono_literals;

// Runs both programs to their end with tables of arguments and compares exit status, stdout and
// stderr, without starting a relay. The function run starts one child, collects its two streams
// separately and hands everything back as a value, so the tests only compare. Each table also
// requires the other stream to be empty, so the right text on the wrong stream still fails.
struct Finished {
    int status;
    std::string out;
    std::string err;
};

// Stdout is read until the child exits, then the status and stderr are taken while the child
// object still exists. The lines come without their line ends, so each gets one back.
Finished run(const char* binary, const std::vector<std::string>& arguments) {
    ChildProcess child(binary, arguments, {}, std::string());
    std::string out;
    for (const std::string& line : child.read_lines_until_exit(30s)) {
        out += line + "\n";
    }
    const int status = child.wait_for_exit();
    return {status, out, child.read_stderr()};
}

TEST(CliConventions, HelpAndVersionGoToStdoutAndExitZero) {
    // Taken from the header both tests and code build on, so a new version number needs no change
    // here.
    const std::string version = std::string(velorin::APP_VERSION);
    // The blank after a command name keeps a longer name from matching. The receive row puts -h
    // after another option and leaves out the pairing code: help must win over the missing
    // argument.
    const struct {
        const char* binary;
        std::vector<std::string> arguments;
        std::string starts;  // stdout starts with this
    } cases[] = {
        {VELORIN_CLI_BINARY, {"--help"}, "usage: velorin-cli COMMAND"},
        {VELORIN_CLI_BINARY, {"-h"}, "usage: velorin-cli COMMAND"},
        {VELORIN_CLI_BINARY, {"help"}, "usage: velorin-cli COMMAND"},
        {VELORIN_CLI_BINARY, {"help", "send"}, "usage: velorin-cli send "},
        {VELORIN_CLI_BINARY, {"send", "--help"}, "usage: velorin-cli send "},
        {VELORIN_CLI_BINARY,
         {"receive", "--relay", "http://x", "-h"},
         "usage: velorin-cli receive "},
        {VELORIN_CLI_BINARY, {"session", "--help"}, "usage: velorin-cli session "},
        {VELORIN_CLI_BINARY, {"invite", "--help"}, "usage: velorin-cli invite "},
        {VELORIN_CLI_BINARY, {"code", "--help"}, "usage: velorin-cli code"},
        {VELORIN_CLI_BINARY, {"--version"}, "velorin-cli " + version + "\n"},
        {VELORIN_RELAY_BINARY, {"--version"}, "velorin-relay " + version + "\n"},
        {VELORIN_RELAY_BINARY, {"--help"}, "usage: velorin-relay "},
        {VELORIN_RELAY_BINARY, {"-h"}, "usage: velorin-relay "},
    };
    for (const auto& c : cases) {
        // front() is valid because every row here has at least one argument.
        SCOPED_TRACE(std::string(c.binary) + " " + c.arguments.front());
        const Finished result = run(c.binary, c.arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.out.starts_with(c.starts)) << result.out;
        EXPECT_EQ(result.err, "");
    }
    // A version is one line.
    EXPECT_EQ(run(VELORIN_CLI_BINARY, {"--version"}).out, "velorin-cli " + version + "\n");
    // The command's help names what it takes, secrets in their safe forms first.
    const std::string session = run(VELORIN_CLI_BINARY, {"session", "--help"}).out;
    // The first entry holds all four ways to give the code in one string, so their order is
    // checked too. The other entries may stand anywhere in the help.
    for (const char* named :
         {"--code-file FILE | --code - | VELORIN_CODE | --code CODE", "--relay-key-file FILE",
          "--relay-token-file FILE", "--chat TEXT", "--until-chats N"}) {
        EXPECT_NE(session.find(named), std::string::npos) << named;
    }
}

TEST(CliConventions, BadArgumentsPrintTheCommandsUsageOnStderrAndExitTwo) {
    const struct {
        const char* binary;
        std::vector<std::string> arguments;
        std::string in_stderr;
    } cases[] = {
        {VELORIN_CLI_BINARY, {}, "usage: velorin-cli COMMAND"},
        {VELORIN_CLI_BINARY, {"frobnicate"}, "Unknown command frobnicate."},
        {VELORIN_CLI_BINARY, {"send", "--relay", "http://x"}, "usage: velorin-cli send "},
        {VELORIN_CLI_BINARY, {"session", "--bogus"}, "usage: velorin-cli session "},
        {VELORIN_RELAY_BINARY, {"--bogus"}, "usage: velorin-relay "},
    };
    for (const auto& c : cases) {
        // The first row has no arguments, and back() on an empty vector is undefined.
        SCOPED_TRACE(c.arguments.empty() ? std::string("(none)") : c.arguments.back());
        const Finished result = run(c.binary, c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.in_stderr), std::string::npos) << result.err;
    }
}

}  // namespace
