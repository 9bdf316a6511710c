// SPDX-License-Identifier: Apache-2.0
#include "relay/command_line.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>

#include "relay/validation.hpp"

namespace velorin::relay {
namespace {

// Both bounds are allowed values. Callers narrow the result to `int` or `unsigned`, which loses
// nothing only because `high` fits the smaller type; keep that in mind when raising a limit. Text
// that is no number and a number out of range give the same message, such as "--port needs a whole
// number from 0 to 65535".
std::uint64_t _number(const std::string& flag, const std::string& value, std::uint64_t low,
                      std::uint64_t high) {
    const auto number = parse_whole_number(value);
    if (!number || *number < low || *number > high) {
        throw UsageError(flag + " needs a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high));
    }
    return *number;
}

// Accepts 1 second to one day (86400). The return type converts the unit, so "20" comes back as
// 20000 ms.
std::chrono::milliseconds _seconds(const std::string& flag, const std::string& value) {
    return std::chrono::seconds(_number(flag, value, 1, 24 * 3600));
}

// One of the keys: on the command line, in a file, or in the environment.
struct KeySource {
    const char* flag;
    const char* file_flag;
    const char* environment;
    // Points into the options being filled, so a KeySource must not be used once they have moved
    // or gone.
    std::string* target;
    // Set by either flag. It refuses a second key and also keeps the environment variable from
    // replacing the first.
    bool given = false;
};

// Key files usually end in a newline that is not part of the key. For "  abc\n", `first` is 2 and
// the last kept position is 4, so 3 characters remain. Blanks inside the text stay, and text of
// nothing but blanks gives an empty string.
std::string _trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Takes the value exactly as typed, whereas keys from a file or the environment are trimmed. The
// exposure is only warned about, and the key still counts.
void _take_key(KeySource& key, const std::string& value, std::vector<std::string>& warnings) {
    // The flag and its file form share `given`, so using both, or either one twice, is refused
    // rather than letting the last one win.
    if (key.given) {
        throw UsageError(std::string("give ") + key.flag + " or " + key.file_flag + " once");
    }
    key.given = true;
    *key.target = value;
    warnings.push_back(std::string(key.flag) +
                       " on the command line can be read by every user of this computer; use " +
                       key.file_flag + " FILE or the variable " + key.environment);
}

// Reads the key, trims it and refuses a file that is unreadable, too long or blank. Loose
// permissions only add a warning.
void _read_key(KeySource& key, const std::string& path, std::vector<std::string>& warnings) {
    if (key.given) {
        throw UsageError(std::string("give ") + key.flag + " or " + key.file_flag + " once");
    }
    key.given = true;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw UsageError(std::string("cannot read ") + key.file_flag + " " + path + ": " +
                         std::strerror(errno));
    }
    // The buffer is one byte larger than the limit, so length is judged without reading the whole
    // file. A file of 4096 bytes gives a count of 4096 and passes; one of 4097 bytes or of many
    // gigabytes gives 4097 and is refused. The count is taken before trimming, so a trailing
    // newline is part of it.
    constexpr std::size_t max_key = 4096;
    std::string text(max_key + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer leaves the stream in a failed state, which is the normal case
    // here. The count of bytes read is what matters, and cutting to it removes the zero bytes the
    // buffer was filled with.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > max_key) {
        throw UsageError(std::string(key.file_flag) + " " + path + " is longer than a key");
    }
    *key.target = _trimmed(text);
    // Refused because an empty key reads as no key configured: ApiService, for one, would then
    // issue invites without asking for one.
    if (key.target->empty()) {
        throw UsageError(std::string(key.file_flag) + " " + path + " is empty");
    }
    // Looks only at the read bits of group and others, so mode 0640 warns and 0600 does not. If
    // `stat` fails, the warning is skipped and the key that was read stays in use.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        warnings.push_back(path + " holds a key and other users may read it: chmod 600 " + path);
    }
}

// Cross-checks that need the finished options. It has to run after all arguments and the
// environment are read, since `--api` may come last and the invite key may come from a variable.
void _check_api_options(const ServerOptions& options) {
    if (!options.api) {
        // The lifetimes and the invite rate are never empty, so a fresh object shows whether they
        // were changed. An option given with its default value therefore goes unnoticed without
        // `--api`.
        const ServerOptions defaults;
        if (!options.token_secret_file.empty() || !options.updates_dir.empty() ||
            !options.update_signing_key_file.empty() || !options.public_url.empty() ||
            options.relay_token_ttl != defaults.relay_token_ttl ||
            options.contact_token_ttl != defaults.contact_token_ttl ||
            options.invites_per_minute != defaults.invites_per_minute ||
            !options.invite_key.empty()) {
            throw UsageError("the token, invite, update and public URL options need --api");
        }
        return;
    }
    // ApiService refuses an empty path as well; checking here turns it into a usage error that
    // names the flag.
    if (options.token_secret_file.empty()) {
        throw UsageError("--api needs --token-secret-file PATH");
    }
    // Clients cannot reach a wildcard address, so invites would name a relay nobody can use.
    if (options.public_url.empty() && (options.host == "0.0.0.0" || options.host == "::")) {
        throw UsageError("--api on " + options.host + " needs --public-url URL");
    }
}

// "HOST:PORT", the host in brackets when it is an IPv6 address.
void _metrics_listen(ServerOptions& options, const std::string& flag, const std::string& value) {
    // The last colon splits host and port, because an IPv6 host has colons of its own:
    // "[::1]:9100" gives "[::1]" and "9100". A colon at position 0, as in ":9100", means there is
    // no host.
    const std::size_t colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        throw UsageError(flag + " needs HOST:PORT");
    }
    std::string host = value.substr(0, colon);
    // The brackets belong to the notation only, so "[::1]" is stored as "::1". The size check
    // keeps a lone "[" from being cut.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        // "::1:9100" would split into "::1" and 9100 but could just as well be one whole address,
        // so it is refused instead of guessed at.
        throw UsageError(flag + " needs an IPv6 address in brackets: [ADDRESS]:PORT");
    }
    // Catches "[]:9100", whose host is empty only once the brackets are gone.
    if (host.empty()) {
        throw UsageError(flag + " needs HOST:PORT");
    }
    options.metrics_host = host;
    // Starts at 1, so unlike `--port` this address takes no 0 for a free port.
    options.metrics_port = static_cast<int>(_number(flag, value.substr(colon + 1), 1, 65535));
}

}  // namespace

// The defaults in parentheses are plain text, not read from ServerOptions. Whoever changes a
// default, adds an option or renames a variable has to change it here too.
std::string usage_text() {
    return "usage: velorin-relay [--host ADDRESS] [--port N] [--tls-cert PEM --tls-key PEM]\n"
           "                     [--relay-key-file PATH] [--open] [--no-wait] [--no-pipeline]\n"
           "                     [--expiry-seconds N]\n"
           "                     [--max-message-bytes N] [--max-chunk-bytes N]\n"
           "                     [--max-messages N] [--max-total-chunk-bytes N]\n"
           "                     [--max-session-chunk-bytes N] [--max-session-message-bytes N]\n"
           "                     [--max-total-message-bytes N] [--max-answer-bytes N]\n"
           "                     [--address-share PERCENT] [--max-sessions-per-address N]\n"
           "                     [--max-connections N] [--max-connections-per-address N]\n"
           "                     [--max-body-memory BYTES]\n"
           "                     [--header-timeout SECONDS]\n"
           "                     [--idle-timeout SECONDS] [--tls-handshake-timeout SECONDS]\n"
           "                     [--min-transfer-rate BYTES] [--workers N] [--quiet]\n"
           "                     [--metrics-listen HOST:PORT]\n"
           "                     [--api --token-secret-file PATH [--updates-dir DIR]\n"
           "                      [--update-signing-key PEM] [--public-url URL]\n"
           "                      [--relay-token-ttl SECONDS] [--contact-token-ttl SECONDS]\n"
           "                      [--invites-per-minute N] [--invite-key-file PATH]]\n"
           "                     [--store memory|sqlite:PATH|redis://HOST:PORT[/DB]]\n"
           "\n"
           "  --host ADDRESS            address to listen on (default 127.0.0.1)\n"
           "  --port N                  port to listen on; 0 picks a free one (default 0)\n"
           "  --tls-cert, --tls-key     PEM certificate chain and private key: serve HTTPS\n"
           "  --relay-key-file PATH     require the header X-Velorin-Relay-Key with the key in\n"
           "                            PATH (or in the variable VELORIN_RELAY_KEY);\n"
           "                            --relay-key KEY works but shows the key to every user\n"
           "  --open                    serve without access checks on any address\n"
           "  --no-wait                 answer at once, never hold a request (no long polling)\n"
           "  --no-pipeline             do not invite clients to send several chunk requests\n"
           "                            of one transfer at once\n"
           "  --expiry-seconds N        forget chunks and idle mailboxes after N s (86400)\n"
           "  --max-message-bytes N     largest mailbox message (65536)\n"
           "  --max-chunk-bytes N       largest chunk (1048604)\n"
           "  --max-messages N          messages per mailbox (10000)\n"
           "  --max-total-chunk-bytes N all chunks together (4294967296)\n"
           "  --max-session-chunk-bytes N    chunks of one session (1074790400)\n"
           "  --max-session-message-bytes N  messages of one session (67108864)\n"
           "  --max-total-message-bytes N    all messages together (1073741824)\n"
           "  --address-share PERCENT   what one client address may hold of the chunk and\n"
           "                            message totals; 0: no share (30; none for 127.0.0.1)\n"
           "  --max-sessions-per-address N  sessions one address was invited to that still\n"
           "                            hold data, before its next invite is refused (64)\n"
           "  --max-answer-bytes N      messages in one mailbox answer, about (1048576)\n"
           "  --max-connections N       open connections; when full, room is made from the\n"
           "                            address holding the most, idle or slow first (40000;\n"
           "                            fewer when the open-file limit is lower)\n"
           "  --max-connections-per-address N  open connections of one client address\n"
           "                            (IPv6: one /64); 0: no cap of its own (0)\n"
           "  --max-body-memory N       bytes all request bodies being read may hold; past\n"
           "                            it the longest-reading is answered 503 (67108864)\n"
           "  --header-timeout N        seconds from a request's first byte to its end of\n"
           "                            headers (20)\n"
           "  --idle-timeout N          seconds a connection may wait for a request (60)\n"
           "  --tls-handshake-timeout N seconds for a TLS handshake (10)\n"
           "  --min-transfer-rate N     bytes per second a body or answer must move, beyond\n"
           "                            the header timeout (16384)\n"
           "  --workers N               I/O threads for all connections (one per core)\n"
           "  --quiet                   no request log on stderr (the log shows a daily\n"
           "                            digest in place of each session ID)\n"
           "  --metrics-listen HOST:PORT  serve Prometheus metrics at GET /metrics on this\n"
           "                            address, plain HTTP (off by default)\n"
           "  --api                     also serve the API service (invites, contact renewal,\n"
           "                            updates); relay routes then need a token it issued\n"
           "                            (or the relay key) unless --open is given\n"
           "  --token-secret-file PATH  secret that signs tokens; created (mode 0600) if missing\n"
           "  --updates-dir DIR         DIR/PLATFORM/VelorinClient-VERSION.exe: newest is served\n"
           "  --update-signing-key PEM  Ed25519 private key: manifests carry a signature\n"
           "  --public-url URL          relay URL given to clients (default: the listen URL)\n"
           "  --relay-token-ttl N       relay tokens last N s (86400)\n"
           "  --contact-token-ttl N     contact tokens last N s (15552000)\n"
           "  --invites-per-minute N    new invites per client address and minute; 0: no\n"
           "                            limit (10)\n"
           "  --invite-key-file PATH    new invites need the header X-Velorin-Invite-Key with\n"
           "                            the key in PATH (or in the variable VELORIN_INVITE_KEY;\n"
           "                            --invite-key KEY shows it to every user)\n"
           "  --store URI               where mailboxes and chunks live: memory (default),\n"
           "                            sqlite:PATH (one machine, kept across restarts) or\n"
           "                            redis://HOST:PORT[/DB] (shared by several relays)\n"
           "  --version                 print the version\n"
           "  --help, -h                print this help\n"
           "\n"
           "Prints {\"url\": \"...\"} on stdout once it accepts connections. On SIGTERM or SIGINT\n"
           "it stops accepting, answers held requests at once, lets requests under way finish\n"
           "(10 s at most) and exits 0.\n";
}

// Works in three steps: the arguments in order, then key variables for keys not yet given, then
// the checks that compare options. The first problem throws UsageError, so a caller gets either a
// complete result or none.
CommandLine parse_command_line(const std::vector<std::string>& arguments) {
    CommandLine result;
    ServerOptions& options = result.options;
    constexpr auto max_u64 = std::numeric_limits<std::uint64_t>::max();
    // A bound for values kept as `size_t`: where that type has 32 bits, a larger number is refused
    // instead of being cut.
    constexpr std::uint64_t max_size = std::numeric_limits<std::size_t>::max();

    // Both sources point into `result`, as do the setters below through their references. That
    // holds because all of them are used only before it is returned.
    KeySource relay_key{"--relay-key", "--relay-key-file", "VELORIN_RELAY_KEY", &options.relay_key};
    KeySource invite_key{"--invite-key", "--invite-key-file", "VELORIN_INVITE_KEY",
                         &options.invite_key};
    std::vector<std::string>& warnings = result.warnings;

    using Setter = std::function<void(const std::string& flag, const std::string& value)>;
    // Options that take a value, by exact name. Each setter also receives the flag, so its error
    // can name it. Repeating an ordinary option overwrites the earlier value; only the key options
    // refuse that. A new option needs an entry here and a line in `usage_text`.
    const std::map<std::string, Setter> with_value = {
        {"--host", [&](const auto&, const auto& v) { options.host = v; }},
        {"--port",
         [&](const auto& f, const auto& v) {
             // 0 is allowed because it asks for a free port; the upper bound makes the cast to
             // `int` exact.
             options.port = static_cast<int>(_number(f, v, 0, 65535));
         }},
        {"--tls-cert", [&](const auto&, const auto& v) { options.tls_cert_file = v; }},
        {"--tls-key", [&](const auto&, const auto& v) { options.tls_key_file = v; }},
        {"--relay-key", [&](const auto&, const auto& v) { _take_key(relay_key, v, warnings); }},
        {"--relay-key-file",
         [&](const auto&, const auto& v) { _read_key(relay_key, v, warnings); }},
        {"--expiry-seconds",
         [&](const auto& f, const auto& v) {
             // The ceiling is ten years of 365 days, 315360000 s. Even counted in nanoseconds that
             // is about 3.2e17, which still fits a signed 64-bit number.
             options.expiry = std::chrono::seconds(_number(f, v, 1, 10ULL * 365 * 24 * 3600));
         }},
        {"--max-message-bytes",
         [&](const auto& f, const auto& v) {
             // `64ULL << 20` is 67108864 bytes, or 64 MiB.
             options.max_message_bytes = _number(f, v, 2, 64ULL << 20);
         }},
        {"--max-chunk-bytes",
         [&](const auto& f, const auto& v) {
             options.max_chunk_bytes = _number(f, v, 1, 1ULL << 30);
         }},
        {"--max-messages",
         [&](const auto& f, const auto& v) {
             // Limited by `size_t` rather than 64 bits, unlike the byte totals.
             options.max_messages_per_mailbox = _number(f, v, 1, max_size);
         }},
        {"--max-total-chunk-bytes",
         [&](const auto& f, const auto& v) {
             options.max_total_chunk_bytes = _number(f, v, 1, max_u64);
         }},
        {"--token-secret-file", [&](const auto&, const auto& v) { options.token_secret_file = v; }},
        {"--updates-dir", [&](const auto&, const auto& v) { options.updates_dir = v; }},
        {"--update-signing-key",
         [&](const auto&, const auto& v) { options.update_signing_key_file = v; }},
        {"--public-url", [&](const auto&, const auto& v) { options.public_url = v; }},
        {"--relay-token-ttl",
         [&](const auto& f, const auto& v) {
             options.relay_token_ttl = std::chrono::seconds(_number(f, v, 1, 10ULL * 365 * 86400));
         }},
        {"--contact-token-ttl",
         [&](const auto& f, const auto& v) {
             // Not compared with the relay lifetime. If this one is shorter, `refresh` still caps
             // renewed access at the contact token's end.
             options.contact_token_ttl =
                 std::chrono::seconds(_number(f, v, 1, 10ULL * 365 * 86400));
         }},
        {"--workers",
         [&](const auto& f, const auto& v) {
             options.worker_threads = static_cast<int>(_number(f, v, 1, 4096));
         }},
        {"--max-session-chunk-bytes",
         [&](const auto& f, const auto& v) {
             options.max_session_chunk_bytes = _number(f, v, 1, max_u64);
         }},
        {"--max-session-message-bytes",
         [&](const auto& f, const auto& v) {
             options.max_session_message_bytes = _number(f, v, 1, max_u64);
         }},
        {"--max-sessions-per-address",
         [&](const auto& f, const auto& v) {
             options.max_sessions_per_address = _number(f, v, 0, 10'000'000);
         }},
        {"--address-share",
         [&](const auto& f, const auto& v) {
             // A percentage, so 100 is the top; 0 means no share is applied.
             options.address_share_percent = static_cast<unsigned>(_number(f, v, 0, 100));
         }},
        {"--max-total-message-bytes",
         [&](const auto& f, const auto& v) {
             options.max_total_message_bytes = _number(f, v, 1, max_u64);
         }},
        {"--max-answer-bytes",
         [&](const auto& f, const auto& v) {
             options.max_answer_bytes = _number(f, v, 1, 1ULL << 30);
         }},
        {"--max-connections",
         [&](const auto& f, const auto& v) {
             options.max_connections = _number(f, v, 1, 10'000'000);
         }},
        {"--max-connections-per-address",
         [&](const auto& f, const auto& v) {
             options.max_connections_per_address = _number(f, v, 0, 10'000'000);
         }},
        {"--max-body-memory",
         [&](const auto& f, const auto& v) {
             // From 4194304 bytes (4 MiB) to 1 TiB. The smallest value still has room for three
             // bodies of the default chunk size, 1048604 bytes each.
             options.max_body_memory = _number(f, v, 4ULL << 20, 1ULL << 40);
         }},
        {"--header-timeout",
         [&](const auto& f, const auto& v) { options.header_timeout = _seconds(f, v); }},
        {"--idle-timeout",
         [&](const auto& f, const auto& v) { options.idle_timeout = _seconds(f, v); }},
        {"--tls-handshake-timeout",
         [&](const auto& f, const auto& v) { options.tls_handshake_timeout = _seconds(f, v); }},
        {"--min-transfer-rate",
         [&](const auto& f, const auto& v) {
             options.min_transfer_rate = _number(f, v, 1, max_u64);
         }},
        {"--invites-per-minute",
         [&](const auto& f, const auto& v) {
             // 0 is accepted on purpose: it leaves the API service without a per-address limiter.
             options.invites_per_minute = static_cast<unsigned>(_number(f, v, 0, 1'000'000));
         }},
        {"--invite-key", [&](const auto&, const auto& v) { _take_key(invite_key, v, warnings); }},
        {"--invite-key-file",
         [&](const auto&, const auto& v) { _read_key(invite_key, v, warnings); }},
        {"--store", [&](const auto&, const auto& v) { options.store = v; }},
        {"--metrics-listen", [&](const auto& f, const auto& v) { _metrics_listen(options, f, v); }},
    };

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            // Only sets a flag. Parsing goes on, so the other arguments must still be valid for a
            // result to come back.
            result.show_help = true;
        } else if (argument == "--version") {
            result.show_version = true;
        } else if (argument == "--open") {
            options.open = true;
        } else if (argument == "--api") {
            options.api = true;
        } else if (argument == "--quiet") {
            options.log_requests = false;
        } else if (argument == "--no-wait") {
            options.long_polling = false;
        } else if (argument == "--no-pipeline") {
            options.chunk_pipeline = false;
        } else if (const auto it = with_value.find(argument); it != with_value.end()) {
            // Checked before the index moves, so a flag at the very end gives an error rather than
            // a read past the vector.
            if (i + 1 >= arguments.size()) {
                throw UsageError(argument + " needs a value");
            }
            // Moving `i` here consumes the value, so the loop does not take it for a flag: with
            // {"--port", "8080"}, `i` goes from 0 to 1 and the loop ends at 2. `argument` still
            // refers to the flag, as it was bound before the step. The value is taken whatever it
            // looks like, even if it begins with dashes.
            it->second(argument, arguments[++i]);
        } else {
            // Also where "--port=8080" ends up, since names must match exactly and values come as
            // separate arguments.
            throw UsageError("unknown argument: " + argument);
        }
    }
    // The systemd unit hands the keys over this way (EnvironmentFile): never as arguments.
    for (KeySource* key : {&relay_key, &invite_key}) {
        // A flag wins over the variable, and an unset variable leaves the option as it was. A
        // blank one trims to an empty key, which counts as none, whereas a blank key file is an
        // error.
        const char* value = std::getenv(key->environment);
        if (!key->given && value != nullptr) {
            *key->target = _trimmed(value);
        }
    }
    // True when exactly one of the two is empty. Both empty means no TLS and both set means HTTPS.
    if (options.tls_cert_file.empty() != options.tls_key_file.empty()) {
        throw UsageError("--tls-cert and --tls-key go together");
    }
    // Only an explicit empty value or an empty default can lead here, as a flag without a value
    // was refused above.
    if (options.host.empty()) {
        throw UsageError("--host needs an address");
    }
    // Comes last because it reads the final host, public URL and invite key, in whatever order and
    // from whatever source they came.
    _check_api_options(options);
    return result;
}

// Makes the parent folders of the token secret and the SQLite file, not the files themselves. It
// has to run before anything opens or creates them; a folder that cannot be made throws.
void make_state_folders(const ServerOptions& options) {
    std::vector<std::filesystem::path> files;
    if (!options.token_secret_file.empty()) {
        files.emplace_back(options.token_secret_file);
    }
    // "sqlite:/var/lib/relay/data.db" loses its first 7 characters and leaves the path. Other
    // stores name no local file and add nothing.
    if (options.store.starts_with("sqlite:")) {
        files.emplace_back(options.store.substr(std::string_view("sqlite:").size()));
    }
    for (const std::filesystem::path& file : files) {
        const std::filesystem::path folder = file.parent_path();
        std::error_code failed;
        // A bare file name has an empty parent and lies in the current folder, so there is nothing
        // to make. A lookup that fails counts as no folder, and the attempt below then reports the
        // real error.
        if (folder.empty() || std::filesystem::is_directory(folder, failed)) {
            continue;
        }
        // Made for this user alone: the token secret lives there.
        const mode_t old_mask = ::umask(077);
        // With mask 077 each new level gets at most mode 0700; levels that already exist keep
        // theirs. The mask belongs to the whole process, so another thread creating files now
        // would be affected too. Passing `failed` makes errors come back as a code instead of an
        // exception, so the old mask is restored before the outcome is judged.
        std::filesystem::create_directories(folder, failed);
        ::umask(old_mask);
        if (failed) {
            throw std::runtime_error("cannot make the state folder " + folder.string() + " for " +
                                     file.string() + ": " + failed.message());
        }
    }
}

}  // namespace velorin::relay
