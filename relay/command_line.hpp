// SPDX-License-Identifier: Apache-2.0
#pragma once

// The relay's command line, parsed into server options.

#include <stdexcept>
#include <string>
#include <vector>

#include "relay/relay_server.hpp"

namespace velorin::relay {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CommandLine {
    ServerOptions options;
    bool show_help = false;
};

// `arguments` leaves out the program name. Throws UsageError for anything it does not take.
CommandLine parse_command_line(const std::vector<std::string>& arguments);

std::string usage_text();

}  // namespace velorin::relay
