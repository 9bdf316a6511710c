// SPDX-License-Identifier: Apache-2.0
#include "support/cli_processes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace velorin::testing {

using nlohmann::json;

// Runs the relay and command-line programs as child processes and turns the JSON lines they print
// into values a test can check. Constructing a RelayProgram blocks until its first output line, so
// its URL can go straight into cli_session. The process that cli_session returns is then drained
// by events_until_exit, and events_of_type picks from that list.
RelayProgram::RelayProgram(const std::vector<std::string>& arguments)
    : ChildProcess(VELORIN_RELAY_BINARY, arguments) {
    const auto line = read_line();
    if (!line) {
        throw std::runtime_error("velorin-relay did not start: " + read_stderr());
    }
    url_ = json::parse(*line)["url"].get<std::string>();
}

int RelayProgram::port() const {
    return std::stoi(url_.substr(url_.rfind(':') + 1));
}

std::string new_pairing_code() {
    ChildProcess code(VELORIN_CLI_BINARY, {"code"});
    auto line = code.read_line();
    EXPECT_EQ(code.wait_for_exit(), 0);
    return line.value_or("");
}

std::unique_ptr<ChildProcess> cli_session(const std::string& relay_url,
                                          const std::vector<std::string>& arguments) {
    // Through the relay: two processes on one machine would otherwise link directly, and these
    // sessions are there to exercise the relay.
    std::vector<std::string> all = {"session",   "--relay", relay_url,    "--json",
                                    "--timeout", "60",      "--no-direct"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(VELORIN_CLI_BINARY, all);
}

std::vector<json> events_until_exit(ChildProcess& process) {
    std::vector<json> events;
    for (const auto& line : process.read_lines_until_exit(std::chrono::seconds(60))) {
        json event = json::parse(line);
        // A line that is not JSON throws in the parse above, while JSON of the wrong shape fails
        // the test here but stays in the list.
        EXPECT_TRUE(event.is_object() && event.contains("type")) << line;
        events.push_back(std::move(event));
    }
    return events;
}

std::vector<json> events_of_type(const std::vector<json>& events, const std::string& type) {
    std::vector<json> found;
    std::copy_if(events.begin(), events.end(), std::back_inserter(found),
                 [&](const json& event) { return event["type"] == type; });
    return found;
}

}  // namespace velorin::testing
