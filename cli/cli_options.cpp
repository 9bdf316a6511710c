// SPDX-License-Identifier: Apache-2.0
#include "cli/cli_options.hpp"

#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>

namespace velorin::cli {

const char* const USAGE = R"(usage:
  velorin-cli code
  velorin-cli session --relay URL (--code CODE | --invite TEXT) [--name NAME]
                      [--relay-key KEY] [--relay-token TOKEN] [--chat TEXT]... [--send PATH]...
                      [--receive-dir DIR] [--decline] [--no-streaming]
                      [--until-chats N] [--until-files N] [--until-sent N]
                      [--pipeline-depth N] [--heartbeat SECONDS] [--timeout SECONDS]
                      [--json]
  velorin-cli send --relay URL [--name NAME] [--relay-key KEY] [--no-streaming]
                   [--pipeline-depth N] [--timeout SECONDS] [--json] (FILE | FOLDER)...
  velorin-cli receive --relay URL (CODE | --invite TEXT) [--dir DIR] [--name NAME]
                      [--relay-key KEY] [--idle SECONDS] [--pipeline-depth N]
                      [--timeout SECONDS] [--json]
  velorin-cli invite --api URL [--relay URL]

  --pipeline-depth N  chunk requests of one transfer kept going at once, 1 to 16 (default 4;
                      1: one at a time); only through a relay that welcomes several
  --heartbeat SECONDS with a peer that speaks presence: a heartbeat after SECONDS without any
                      other message (default 15); the peer counts as offline after three missed
)";

namespace {

int _parse_count(const std::string& flag, const std::string& text) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) {
        throw UsageError(flag + " takes a whole number of 0 or more, not \"" + text + "\".");
    }
    return value;
}

std::size_t _parse_depth(const std::string& flag, const std::string& text) {
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > MAX_CHUNK_PIPELINE_DEPTH) {
        throw UsageError(flag + " takes a whole number from 1 to " +
                         std::to_string(MAX_CHUNK_PIPELINE_DEPTH) + ", not \"" + text + "\".");
    }
    return static_cast<std::size_t>(value);
}

double _parse_seconds(const std::string& flag, const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !(value > 0)) {
        throw UsageError(flag + " takes a positive number of seconds, not \"" + text + "\".");
    }
    return value;
}

// Walks `args`, handing each known flag its value; anything else goes to `positional`.
class ArgumentWalker {
  public:
    using Handler = std::function<void(const std::string& value)>;

    void value_flag(const std::string& flag, Handler handler) { value_flags_[flag] = handler; }
    void switch_flag(const std::string& flag, std::function<void()> handler) {
        switch_flags_[flag] = std::move(handler);
    }

    std::vector<std::string> walk(const std::vector<std::string>& args) const {
        std::vector<std::string> positional;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (auto it = switch_flags_.find(arg); it != switch_flags_.end()) {
                it->second();
            } else if (auto found = value_flags_.find(arg); found != value_flags_.end()) {
                if (i + 1 >= args.size()) {
                    throw UsageError(arg + " needs a value.");
                }
                found->second(args[++i]);
            } else if (arg.size() > 1 && arg[0] == '-') {
                throw UsageError("Unknown option " + arg + ".");
            } else {
                positional.push_back(arg);
            }
        }
        return positional;
    }

  private:
    std::map<std::string, Handler> value_flags_;
    std::map<std::string, std::function<void()>> switch_flags_;
};

// The flags every session-running command shares.
void _add_common_flags(ArgumentWalker& walker, SessionOptions& options) {
    walker.value_flag("--relay", [&](const std::string& v) { options.relay_url = v; });
    walker.value_flag("--name", [&](const std::string& v) { options.name = v; });
    walker.value_flag("--relay-key", [&](const std::string& v) { options.relay_key = v; });
    walker.value_flag("--relay-token", [&](const std::string& v) { options.relay_token = v; });
    walker.value_flag("--invite", [&](const std::string& v) { options.invite = v; });
    walker.value_flag("--timeout", [&](const std::string& v) {
        options.timeout_seconds = _parse_seconds("--timeout", v);
    });
    walker.switch_flag("--json", [&] { options.json = true; });
    walker.switch_flag("--no-streaming", [&] { options.no_streaming = true; });
    walker.value_flag("--pipeline-depth", [&](const std::string& v) {
        options.pipeline_depth = _parse_depth("--pipeline-depth", v);
    });
    walker.value_flag("--heartbeat", [&](const std::string& v) {
        options.heartbeat_seconds = _parse_seconds("--heartbeat", v);
    });
}

void _require_relay_and_code(const SessionOptions& options) {
    if (options.relay_url.empty() && options.invite.empty()) {
        throw UsageError("--relay URL is required.");
    }
    if (options.code.empty() == options.invite.empty()) {
        throw UsageError("Give exactly one of a pairing code and --invite.");
    }
}

}  // namespace

SessionOptions parse_session_options(const std::vector<std::string>& args) {
    SessionOptions options;
    ArgumentWalker walker;
    _add_common_flags(walker, options);
    walker.value_flag("--code", [&](const std::string& v) { options.code = v; });
    walker.value_flag("--chat", [&](const std::string& v) { options.chats.push_back(v); });
    walker.value_flag("--send", [&](const std::string& v) { options.sends.push_back(v); });
    walker.value_flag("--receive-dir", [&](const std::string& v) { options.receive_dir = v; });
    walker.switch_flag("--decline", [&] { options.decline = true; });
    walker.value_flag("--until-chats", [&](const std::string& v) {
        options.until_chats = _parse_count("--until-chats", v);
    });
    walker.value_flag("--until-files", [&](const std::string& v) {
        options.until_files = _parse_count("--until-files", v);
    });
    walker.value_flag("--until-sent", [&](const std::string& v) {
        options.until_sent = _parse_count("--until-sent", v);
    });
    if (!walker.walk(args).empty()) {
        throw UsageError("session takes no positional arguments.");
    }
    _require_relay_and_code(options);
    return options;
}

SessionOptions parse_send_options(const std::vector<std::string>& args) {
    SessionOptions options;
    ArgumentWalker walker;
    _add_common_flags(walker, options);
    options.sends = walker.walk(args);
    // send prints and uses a pairing code of its own; an invite would silently replace it.
    if (!options.invite.empty()) {
        throw UsageError("send makes its own pairing code and takes no --invite.");
    }
    if (options.sends.empty()) {
        throw UsageError("send needs at least one FILE or FOLDER.");
    }
    if (options.relay_url.empty()) {
        throw UsageError("--relay URL is required.");
    }
    options.until_sent = static_cast<int>(options.sends.size());
    return options;
}

SessionOptions parse_receive_options(const std::vector<std::string>& args) {
    SessionOptions options;
    options.until_idle_after_files = 5.0;
    ArgumentWalker walker;
    _add_common_flags(walker, options);
    walker.value_flag("--dir", [&](const std::string& v) { options.receive_dir = v; });
    walker.value_flag("--idle", [&](const std::string& v) {
        options.until_idle_after_files = _parse_seconds("--idle", v);
    });
    const std::vector<std::string> positional = walker.walk(args);
    if (positional.size() > 1) {
        throw UsageError("receive takes one pairing CODE.");
    }
    if (!positional.empty()) {
        options.code = positional.front();
    }
    _require_relay_and_code(options);
    return options;
}

}  // namespace velorin::cli
