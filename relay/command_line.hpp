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
    bool show_version = false;
    // For the operator, on stderr before the relay starts (a key given as an argument, ...).
    std::vector<std::string> warnings;
};

// `arguments` leaves out the program name. Throws UsageError for anything it does not take. The
// relay key and the invite key also come from a file (--relay-key-file, --invite-key-file) or,
// when no option gives them, from the environment (VELORIN_RELAY_KEY, VELORIN_INVITE_KEY): every
// user of the machine can read a process's arguments.
CommandLine parse_command_line(const std::vector<std::string>& arguments);

// Makes the missing folders of the files the relay keeps its state in (the token secret, an
// SQLite store), for its own user only. Throws std::runtime_error naming the folder when one
// cannot be made.
void make_state_folders(const ServerOptions& options);

std::string usage_text();

}  // namespace velorin::relay
