// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velorin/session/session_timings.hpp"

namespace velorin::cli {

// Bad command-line arguments; main prints the message and the usage and exits with 2.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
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
    // The presence heartbeat; the peer counts as offline after three missed ones.
    double heartbeat_seconds = HEARTBEAT_SECONDS;
    std::optional<int> until_chats;
    std::optional<int> until_files;
    std::optional<int> until_sent;
    // Exit once this many seconds passed without a new offer after every offer was received.
    std::optional<double> until_idle_after_files;
    std::optional<double> timeout_seconds;
    bool json = false;
};

// Parses the arguments after "session". Throws UsageError.
SessionOptions parse_session_options(const std::vector<std::string>& args);

// `send --relay URL [--name NAME] [--relay-key KEY] [--json] [--timeout S] FILE...`
SessionOptions parse_send_options(const std::vector<std::string>& args);

// `receive --relay URL CODE [--dir DIR] [--name NAME] [--relay-key KEY] [--invite TEXT] ...`
SessionOptions parse_receive_options(const std::vector<std::string>& args);

extern const char* const USAGE;

}  // namespace velorin::cli
