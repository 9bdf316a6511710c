// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velorin/session/session_timings.hpp"

namespace velorin::cli {

// Bad command-line arguments; main prints the message and the command's usage and exits with 2.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// --help or -h among a command's arguments: main prints its usage on stdout and exits with 0.
struct HelpRequested {
    std::string command;
};

// Everything `velorin-cli session` (and the send/receive shortcuts built on it) can be told.
struct SessionOptions {
    std::string relay_url;
    std::string code;    // a pairing code, or
    std::string invite;  // an invite text (QVL1-...)
    std::string name;
    std::string relay_key;
    std::string relay_token;
    std::vector<std::string> chats;
    std::vector<std::string> sends;
    std::string receive_dir = ".";
    bool decline = false;
    bool no_streaming = false;
    // Chunk requests a transfer keeps going at once through a relay that welcomes several.
    std::size_t pipeline_depth = DEFAULT_CHUNK_PIPELINE_DEPTH;
    bool pipeline_depth_given = false;  // --pipeline-depth was given
    // The presence heartbeat; the peer counts as offline after three missed ones.
    double heartbeat_seconds = HEARTBEAT_SECONDS;
    std::optional<int> until_chats;
    std::optional<int> until_files;
    std::optional<int> until_sent;
    // Exit once this many seconds passed without a new offer after every offer was received.
    std::optional<double> until_idle_after_files;
    std::optional<double> timeout_seconds;
    bool json = false;
    // What main prints on stderr before it starts (a secret given as an argument, ...).
    std::vector<std::string> warnings;
};

// The secrets (--code, --invite, --relay-key, --relay-token and receive's CODE) also come from a
// file (--code-file FILE ...), from standard input (--code -) or from the environment
// (VELORIN_CODE ...); see secret_options.hpp. Each throws UsageError or HelpRequested.

// Parses the arguments after "session".
SessionOptions parse_session_options(const std::vector<std::string>& args);

// `send --relay URL [--name NAME] [--relay-key ...] [--json] [--timeout S] FILE...`
SessionOptions parse_send_options(const std::vector<std::string>& args);

// `receive --relay URL (CODE | --code-file FILE | --invite ...) [--dir DIR] ...`
SessionOptions parse_receive_options(const std::vector<std::string>& args);

// The usage of a command ("session", "send", ...), or of the program for any other text.
std::string usage_text(const std::string& command);

}  // namespace velorin::cli
