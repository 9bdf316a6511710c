// SPDX-License-Identifier: Apache-2.0
// The velorin-relay program, run as tools and scripts run it.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace velorin::relay {
namespace {

using nlohmann::json;

// Ten characters, the length the relay takes for a session ID. It is also looked for in the log,
// so the paths and the log line must use the same value.
const std::string SESSION = "ABCDEFGHIJ";

// The velorin-relay program, run as a tool would run it.
class RelayProcess : public velorin::testing::ChildProcess {
  public:
    explicit RelayProcess(const std::vector<std::string>& arguments)
        : ChildProcess(VELORIN_RELAY_BINARY, arguments) {}

    // The first stdout line with its line break, or "" when none came.
    std::string first_line() {
        // The line break is put back so that an empty line gives "\n" and stays distinct from "",
        // which means that no line came.
        const auto line = read_line();
        return line ? *line + "\n" : "";
    }
    std::string rest_of_stderr() { return read_stderr(); }
};

TEST(RelayProgram, PrintsItsUrlServesAndStopsCleanlyOnSignals) {
    for (const int stop_signal : {SIGTERM, SIGINT}) {
        RelayProcess relay({"--port", "0", "--relay-key", "secret-key-value"});
        const std::string line = relay.first_line();
        ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        ASSERT_EQ(line.rfind("{\"url\": \"http://127.0.0.1:", 0), 0u) << line;
        const std::string url = json::parse(line)["url"].get<std::string>();

        httplib::Client client(url);
        EXPECT_EQ(client.Get("/health")->status, 200);
        EXPECT_EQ(client.Get(("/v1/sessions/" + SESSION + "/messages").c_str())->status, 401);
        EXPECT_EQ(client
                      .Get(("/v1/sessions/" + SESSION + "/messages").c_str(),
                           {{"X-Velorin-Relay-Key", "secret-key-value"}})
                      ->status,
                  200);
        client.stop();

        relay.signal(stop_signal);
        EXPECT_EQ(relay.wait_for_exit(), 0) << "signal " << stop_signal;
        const std::string log = relay.rest_of_stderr();
        // The session ID shows as its digest of the day, the same on both lines. (Each request
        // came on a connection of its own, so their lines may come in either order.)
        const auto digest_logged_with = [&log](const std::string& status) {
            const std::regex logged("GET /v1/sessions/(~[0-9a-f]{16})/messages " + status);
            std::smatch found;
            return std::regex_search(log, found, logged) ? found[1].str() : std::string();
        };
        const std::string refused = digest_logged_with("401");
        ASSERT_FALSE(refused.empty()) << log;
        EXPECT_EQ(digest_logged_with("200"), refused) << log;
        EXPECT_EQ(log.find(SESSION), std::string::npos) << log;
        EXPECT_EQ(log.find("secret-key-value"), std::string::npos);
    }
}

// Each flag leaves out its own feature and only that one.
TEST(RelayProgram, FeatureFlagsLeaveOutTheirFeature) {
    // The features are compared as whole arrays, so their order counts as well as their names.
    const std::vector<std::pair<std::vector<std::string>, json>> cases = {
        {{}, json::array({"wait", "chunk_pipeline"})},
        {{"--no-wait"}, json::array({"chunk_pipeline"})},
        {{"--no-pipeline"}, json::array({"wait"})},
    };
    for (const auto& [flags, features] : cases) {
        std::vector<std::string> arguments = {"--port", "0", "--quiet"};
        arguments.insert(arguments.end(), flags.begin(), flags.end());
        RelayProcess relay(arguments);
        const std::string line = relay.first_line();
        // GoogleTest evaluates the streamed text only when the assertion fails, so stderr is not
        // read in a passing run.
        ASSERT_NE(line, "") << relay.rest_of_stderr();
        httplib::Client client(json::parse(line)["url"].get<std::string>());
        const auto health = client.Get("/health");
        ASSERT_TRUE(health);
        // A reply without "features" gives null here, which equals none of the arrays and fails
        // the check instead of throwing.
        EXPECT_EQ(json::parse(health->body).value("features", json()), features) << health->body;
        client.stop();
        relay.signal(SIGTERM);
        EXPECT_EQ(relay.wait_for_exit(), 0);
    }
}

TEST(RelayProgram, RefusesBadArgumentsAndUnsafeExposure) {
    // Status 2 stands for arguments that cannot be taken, such as port 70000, above the highest
    // port 65535. Status 1 stands for arguments that parse but end the start, here every interface
    // without an access rule.
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"--bogus"}, 2},
        {{"--port"}, 2},
        {{"--port", "70000"}, 2},
        {{"--port", "http"}, 2},
        {{"--tls-cert", "only-a-cert.pem"}, 2},
        {{"--expiry-seconds", "0"}, 2},
        {{"--max-messages", "-5"}, 2},
        {{"--host", "0.0.0.0"}, 1},
    };
    for (const auto& [arguments, status] : cases) {
        RelayProcess relay(arguments);
        // No URL may be printed for a refused start, as a script would take it for a running
        // relay. No list is empty, so arguments[0] exists and names the case.
        EXPECT_EQ(relay.first_line(), "") << arguments[0];
        EXPECT_EQ(relay.wait_for_exit(), status) << arguments[0];
        const std::string complaint = relay.rest_of_stderr();
        EXPECT_NE(complaint.find("velorin-relay: "), std::string::npos) << complaint;
        if (status == 2) {
            EXPECT_NE(complaint.find("usage:"), std::string::npos) << complaint;
        }
    }
}

TEST(RelayProgram, StoreThatCannotBeUsedEndsStartup) {
    velorin::testing::TempDir folder;
    // One relay holds a SQLite file; a second on it would break the first one's quotas.
    const std::string held = "sqlite:" + (folder.path() / "held.db").string();
    RelayProcess holder({"--port", "0", "--store", held});
    ASSERT_NE(holder.first_line(), "");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {held, "database is locked"},
        {"redis://127.0.0.1:1", "cannot use the Redis store"},
        // A missing folder is made; one that cannot be made is named.
        {"sqlite:/proc/velorin/relay.db", "cannot make the state folder /proc/velorin"},
        {"sqlite:" + folder.path().string(), "SQLite store"},  // a folder
        {"sqlite:/proc/relay.db", "SQLite store"},             // not writable, even for root
        {"bogus:x", "expected memory, sqlite:PATH or redis://HOST:PORT[/DB]"},
    };
    for (const auto& [store, complaint] : cases) {
        RelayProcess relay({"--port", "0", "--store", store});
        EXPECT_EQ(relay.first_line(), "") << store;
        EXPECT_EQ(relay.wait_for_exit(), 1) << store;
        const std::string said = relay.rest_of_stderr();
        EXPECT_EQ(said.rfind("velorin-relay: ", 0), 0u) << said;
        EXPECT_NE(said.find(complaint), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace velorin::relay
