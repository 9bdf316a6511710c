// SPDX-License-Identifier: Apache-2.0
#include "cli/cli_options.hpp"

#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>

#include "cli/secret_options.hpp"

namespace velorin::cli {

namespace {

// Turns the argument lists of the session, send and receive commands into a SessionOptions, and
// holds the help texts that usage_text hands out. Each parse function registers handlers on an
// ArgumentWalker, and the walk then writes each value straight into that function's local options.
// Secrets come next: the walker's SecretReader gets a last chance to fill those still wanted
// before the options are returned. session and receive check for a relay and a code or invite only
// after that, since a secret may come from outside the arguments. Bad input leaves by UsageError
// and a help request by HelpRequested, so no half-filled options are returned.
constexpr const char* PROGRAM_USAGE = R"(usage: velorin-cli COMMAND [OPTIONS]

Pairs with another computer by a pairing code or an invite, then chats and sends or receives
files end-to-end encrypted through a relay.

Commands:
  code      print a new pairing code
  session   pair, chat, send and receive as told, then exit
  send      send files or folders; prints the pairing code to give the peer
  receive   receive what the peer with a pairing code sends
  invite    create an invite through an API service
  help      this help, or a command's: velorin-cli help send

  --help, -h  this help; after a command, that command's
  --version   print the version

Secrets (pairing codes, invites, relay keys and tokens) given as arguments can be read by every
user of this computer. Give them in a file (--code-file FILE), on standard input (--code -) or in
the environment (VELORIN_CODE, VELORIN_INVITE, VELORIN_RELAY_KEY, VELORIN_RELAY_TOKEN).
)";

// Starts with a line break so that a blank line separates it from the paragraph it is appended to
// in the session and receive usages.
constexpr const char* SECRETS_HELP = R"(
Pairing code or invite (exactly one):
  --code-file FILE | --code - | VELORIN_CODE | --code CODE
  --invite-file FILE | --invite - | VELORIN_INVITE | --invite TEXT
                        an invite carries its relay, relay token and API service
Relay access:
  --relay URL           the relay (not needed with an invite)
  --relay-key-file FILE | --relay-key - | VELORIN_RELAY_KEY | --relay-key KEY
                        the relay's legacy access key
  --relay-token-file FILE | --relay-token - | VELORIN_RELAY_TOKEN | --relay-token TOKEN
                        a relay token (an invite's own is used otherwise)
"-" reads the secret from standard input (one secret at most). A secret given as an argument
works but can be read by every user of this computer, and draws a warning.
)";

// Starts directly with an option line, because callers append it below an "Options:" heading or
// below options of their own. The limits and defaults in it are plain text: a change to
// MAX_CHUNK_PIPELINE_DEPTH or to a default in SessionOptions has to be repeated here by hand.
constexpr const char* COMMON_HELP = R"(  --name NAME           the name the peer sees
  --no-streaming        announce no streaming, as an older client: the peer sends in legacy mode
  --no-direct           no direct connections: every transfer goes through the relay, and the
                        peer is not told this computer's addresses
  --pipeline-depth N    chunk requests of one transfer kept going at once, 1 to 16 (default 4,
                        8 over a relay 15 ms or more away; 1: one at a time); only through a
                        relay that welcomes several
  --heartbeat SECONDS   with a peer that speaks presence: a heartbeat after SECONDS without any
                        other message (default 15); the peer counts as offline after three missed
  --timeout SECONDS     exit 1 unless done in time, counted from the start
  --json                every event as one JSON object per line
)";

constexpr const char* CODE_USAGE = R"(usage: velorin-cli code

Prints a new pairing code (VL1-...). Give it to the peer by a channel you trust.
)";

constexpr const char* INVITE_USAGE = R"(usage: velorin-cli invite --api URL [--relay URL]

Asks the API service at URL for relay access for a new pairing code and prints the invite
(QVL1-...), exactly as the window's Create button does. --relay names the relay when the
service's answer names none. Exits 1 with "Invite creation failed: ..." on stderr otherwise.
)";

// The first literal is wrapped in std::string because two const char* cannot be added; from there
// on each + appends to a string. The same holds for the send and receive usages.
std::string _session_usage() {
    return std::string(
               R"(usage: velorin-cli session (--code-file FILE | --invite-file FILE | ...) [--relay URL]
                           [options]

Pairs through the relay, posts the chats, sends the files, takes (or declines) what the peer
offers, and exits 0 once every --until condition holds; without any, on SIGINT or SIGTERM.
)") + SECRETS_HELP +
           R"(
Options:
)" + COMMON_HELP +
           R"(  --chat TEXT           a chat line, repeatable; each waits for the one before
  --send PATH           a file or folder, repeatable; sent one after another after the chats
  --receive-dir DIR     where received files go (default: the current folder)
  --decline             decline every offer
  --until-chats N, --until-files N, --until-sent N
                        exit 0 once N chats arrived, N files were received, N were sent
)";
}

std::string _send_usage() {
    return std::string(R"(usage: velorin-cli send --relay URL [options] (FILE | FOLDER)...

Makes a pairing code, prints it ("Pairing code: VL1-..."; on stderr with --json), waits for the
peer, sends the files and folders one after another and exits.

Options:
  --relay URL           the relay
  --relay-key-file FILE | --relay-key - | VELORIN_RELAY_KEY | --relay-key KEY
  --relay-token-file FILE | --relay-token - | VELORIN_RELAY_TOKEN | --relay-token TOKEN
)") + COMMON_HELP;
}

std::string _receive_usage() {
    return std::string(
               R"(usage: velorin-cli receive --relay URL (--code-file FILE | - | ...) [options]

Joins the peer that gave the pairing code, takes every offer, and exits once every offer is
received and no new one came for --idle seconds. The code may also stand alone: CODE, or "-" to
read it from standard input.
)") + SECRETS_HELP +
           R"(
Options:
)" + COMMON_HELP +
           R"(  --dir DIR             where received files go (default: the current folder)
  --idle SECONDS        quiet time after the last file before exiting (default 5)
)";
}

// The whole text has to be the number: "12" gives 12, while "12x" stops the parse before the end
// and is refused. from_chars skips no blanks and takes no plus sign, and it reports empty text and
// values too large for int as errors. 0 is accepted.
int _parse_count(const std::string& flag, const std::string& text) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) {
        throw UsageError(flag + " takes a whole number of 0 or more, not \"" + text + "\".");
    }
    return value;
}

// Parses like _parse_count but into an unsigned type, for which from_chars accepts no minus sign,
// so "-1" fails instead of wrapping to a huge depth. 0 is refused too: the result lies between 1
// and MAX_CHUNK_PIPELINE_DEPTH, both included.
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

// Fractions are allowed: "1.5" gives 1.5, while "5s" is refused because strtod stops at the "s",
// short of the end of the text.
double _parse_seconds(const std::string& flag, const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Written as !(value > 0) rather than value <= 0 so that "nan" is refused as well; every
    // comparison with NaN is false.
    if (text.empty() || end != text.c_str() + text.size() || !(value > 0)) {
        throw UsageError(flag + " takes a positive number of seconds, not \"" + text + "\".");
    }
    return value;
}

// Walks `args`, handing each known flag its value; anything else goes to `positional`. --help and
// -h end the walk with HelpRequested.
class ArgumentWalker {
  public:
    using Handler = std::function<void(const std::string& value)>;

    explicit ArgumentWalker(std::string command) : command_(std::move(command)) {}

    // Registering a flag again replaces its earlier handler. A flag given twice on the command
    // line runs its handler twice, so a handler that assigns keeps the last value and one that
    // appends keeps both.
    void value_flag(const std::string& flag, Handler handler) { value_flags_[flag] = handler; }
    void switch_flag(const std::string& flag, std::function<void()> handler) {
        switch_flags_[flag] = std::move(handler);
    }
    // The secret's flag and its -file flag.
    void secret_flag(const SecretSource& secret, std::string& target) {
        // The handlers hold the walker by its this pointer, and the secret and target by
        // reference. The walker must therefore not be copied or moved once a secret flag is
        // registered, and the target has to outlive the walk.
        value_flag(secret.flag, [this, &secret, &target](const std::string& v) {
            secrets_.from_argument(secret, v, target);
        });
        value_flag(secret.file_flag, [this, &secret, &target](const std::string& v) {
            secrets_.from_file(secret, v, target);
        });
    }
    // One reader serves the whole command: the flag handlers, receive's standalone code and
    // _finish_secrets all go through it, so its warnings cover all of them.
    SecretReader& secrets() { return secrets_; }

    std::vector<std::string> walk(const std::vector<std::string>& args) {
        // A pass of its own ahead of the handlers, so help wins over any mistake elsewhere in the
        // arguments and no secret file is opened for it. It looks at every argument, including one
        // that stands where a flag's value would: "--chat -h" asks for help.
        for (const std::string& arg : args) {
            if (arg == "--help" || arg == "-h") {
                throw HelpRequested{command_};
            }
        }
        std::vector<std::string> positional;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (auto it = switch_flags_.find(arg); it != switch_flags_.end()) {
                it->second();
            } else if (auto found = value_flags_.find(arg); found != value_flags_.end()) {
                // The next argument is taken as the value whatever it looks like, which is what
                // lets "--code -" through; likewise "--name --json" sets the name to "--json". The
                // ++i below keeps the value from being walked again as an argument.
                if (i + 1 >= args.size()) {
                    throw UsageError(arg + " needs a value.");
                }
                found->second(args[++i]);
            } else if (arg.size() > 1 && arg[0] == '-') {
                // A lone "-" does not get here because of the size test; it becomes positional, as
                // receive needs. "--" and the form "--name=x" do end here, since arguments are
                // compared whole. A file whose name starts with a dash has to be written as
                // "./-file".
                throw UsageError("Unknown option " + arg + ".");
            } else {
                positional.push_back(arg);
            }
        }
        return positional;
    }

  private:
    std::string command_;
    std::map<std::string, Handler> value_flags_;
    std::map<std::string, std::function<void()>> switch_flags_;
    SecretReader secrets_;
};

// The flags every session-running command shares.
void _add_common_flags(ArgumentWalker& walker, SessionOptions& options) {
    // These handlers run during walk, after this function has returned. Capturing the reference
    // parameter binds them to the caller's SessionOptions itself, which has to stay in place until
    // the walk is over.
    walker.value_flag("--relay", [&](const std::string& v) { options.relay_url = v; });
    walker.value_flag("--name", [&](const std::string& v) { options.name = v; });
    walker.secret_flag(RELAY_KEY_SECRET, options.relay_key);
    walker.secret_flag(RELAY_TOKEN_SECRET, options.relay_token);
    walker.value_flag("--timeout", [&](const std::string& v) {
        options.timeout_seconds = _parse_seconds("--timeout", v);
    });
    walker.switch_flag("--json", [&] { options.json = true; });
    walker.switch_flag("--no-streaming", [&] { options.no_streaming = true; });
    walker.switch_flag("--no-direct", [&] { options.no_direct = true; });
    walker.value_flag("--pipeline-depth", [&](const std::string& v) {
        options.pipeline_depth = _parse_depth("--pipeline-depth", v);
        // pipeline_depth already holds a default, so its value alone cannot tell an explicit
        // choice of that same number from no choice at all; this flag can.
        options.pipeline_depth_given = true;
    });
    walker.value_flag("--heartbeat", [&](const std::string& v) {
        options.heartbeat_seconds = _parse_seconds("--heartbeat", v);
    });
}

// Reads standard input and the environment for the secrets no option gave; `code_too` for the
// commands that join with a code or an invite.
void _finish_secrets(ArgumentWalker& walker, SessionOptions& options, bool code_too) {
    // Each pair names a secret and the option field it belongs to. The relay key and token are
    // offered for every command, the code and invite only under the condition below.
    std::vector<std::pair<const SecretSource*, std::string*>> fallbacks = {
        {&RELAY_KEY_SECRET, &options.relay_key}, {&RELAY_TOKEN_SECRET, &options.relay_token}};
    // A code or invite from the environment only stands in when the command line names neither.
    if (code_too && options.code.empty() && options.invite.empty()) {
        // Both are offered together, and what comes back is judged by _require_relay_and_code.
        // Once options.code is filled, VELORIN_INVITE is not offered, so an invite left in the
        // environment cannot turn a valid command line into one with two.
        fallbacks.push_back({&CODE_SECRET, &options.code});
        fallbacks.push_back({&INVITE_SECRET, &options.invite});
    }
    walker.secrets().finish(fallbacks);
    // Copied after finish so that warnings raised while reading the fallbacks are included.
    options.warnings = walker.secrets().warnings();
}

// Has to run after _finish_secrets; earlier, a code or invite from the environment would count as
// not given. An invite excuses a missing --relay because it carries its own.
void _require_relay_and_code(const SessionOptions& options) {
    if (options.relay_url.empty() && options.invite.empty()) {
        throw UsageError("--relay URL is required.");
    }
    // Equal means both empty or both filled, and both cases are refused. Only a code without an
    // invite, or an invite without a code, gets past.
    if (options.code.empty() == options.invite.empty()) {
        throw UsageError("Give exactly one of a pairing code and an invite.");
    }
}

}  // namespace

std::string usage_text(const std::string& command) {
    if (command == "session") {
        return _session_usage();
    }
    if (command == "send") {
        return _send_usage();
    }
    if (command == "receive") {
        return _receive_usage();
    }
    if (command == "invite") {
        return INVITE_USAGE;
    }
    if (command == "code") {
        return CODE_USAGE;
    }
    // Any other text ends here, an unknown command or an empty one included, so callers need not
    // check the name first.
    return PROGRAM_USAGE;
}

SessionOptions parse_session_options(const std::vector<std::string>& args) {
    SessionOptions options;
    ArgumentWalker walker("session");
    _add_common_flags(walker, options);
    walker.secret_flag(CODE_SECRET, options.code);
    walker.secret_flag(INVITE_SECRET, options.invite);
    walker.value_flag("--chat", [&](const std::string& v) { options.chats.push_back(v); });
    walker.value_flag("--send", [&](const std::string& v) { options.sends.push_back(v); });
    walker.value_flag("--receive-dir", [&](const std::string& v) { options.receive_dir = v; });
    walker.switch_flag("--decline", [&] { options.decline = true; });
    // Leaving the flag out keeps the optional empty, which differs from giving 0: "--until-chats
    // 0" sets a condition with the value 0.
    walker.value_flag("--until-chats", [&](const std::string& v) {
        options.until_chats = _parse_count("--until-chats", v);
    });
    walker.value_flag("--until-files", [&](const std::string& v) {
        options.until_files = _parse_count("--until-files", v);
    });
    walker.value_flag("--until-sent", [&](const std::string& v) {
        options.until_sent = _parse_count("--until-sent", v);
    });
    // Refused before _finish_secrets, so a stray argument is reported without waiting on standard
    // input.
    if (!walker.walk(args).empty()) {
        throw UsageError("session takes no positional arguments.");
    }
    _finish_secrets(walker, options, true);
    _require_relay_and_code(options);
    return options;
}

SessionOptions parse_send_options(const std::vector<std::string>& args) {
    SessionOptions options;
    ArgumentWalker walker("send");
    _add_common_flags(walker, options);
    // send prints and uses a pairing code of its own; an invite would silently replace it.
    for (const SecretSource* refused : {&INVITE_SECRET, &CODE_SECRET}) {
        for (const char* flag : {refused->flag, refused->file_flag}) {
            // Registered only to be refused: without these handlers the walk would say "Unknown
            // option", which does not explain why. They take a value like the real flags, so the
            // error comes once a value follows.
            walker.value_flag(flag, [](const std::string&) {
                throw UsageError("send makes its own pairing code and takes no code or invite.");
            });
        }
    }
    // The positional arguments are the paths to send, kept in the order given; a path named twice
    // stays in the list twice.
    options.sends = walker.walk(args);
    if (options.sends.empty()) {
        throw UsageError("send needs at least one FILE or FOLDER.");
    }
    // Only the flag can name the relay here, as no invite is accepted. It can be checked before
    // the secrets because none of them supplies it.
    if (options.relay_url.empty()) {
        throw UsageError("--relay URL is required.");
    }
    // false keeps VELORIN_CODE and VELORIN_INVITE from being offered, so a value left in the
    // environment does not reach a command that makes its own code.
    _finish_secrets(walker, options, false);
    // Makes the run end by itself once everything is sent. Each path counts as one, a folder too:
    // "send a.txt photos" gives 2.
    options.until_sent = static_cast<int>(options.sends.size());
    return options;
}

SessionOptions parse_receive_options(const std::vector<std::string>& args) {
    SessionOptions options;
    // Set before the walk so that --idle can overwrite it. session leaves this field empty and so
    // has no quiet-time exit.
    options.until_idle_after_files = 5.0;
    ArgumentWalker walker("receive");
    _add_common_flags(walker, options);
    walker.secret_flag(CODE_SECRET, options.code);
    walker.secret_flag(INVITE_SECRET, options.invite);
    walker.value_flag("--dir", [&](const std::string& v) { options.receive_dir = v; });
    walker.value_flag("--idle", [&](const std::string& v) {
        options.until_idle_after_files = _parse_seconds("--idle", v);
    });
    const std::vector<std::string> positional = walker.walk(args);
    if (positional.size() > 1) {
        throw UsageError("receive takes one pairing CODE.");
    }
    // Uses the same reader call as --code, so a lone "-", which the walk passes on as positional,
    // gets the same treatment as "--code -".
    if (!positional.empty()) {
        // The code standing alone is the --code of this command.
        walker.secrets().from_argument(CODE_SECRET, positional.front(), options.code,
                                       "as an argument");
    }
    _finish_secrets(walker, options, true);
    _require_relay_and_code(options);
    return options;
}

}  // namespace velorin::cli
