// SPDX-License-Identifier: Apache-2.0
#include "relay/command_line.hpp"

#include <functional>
#include <limits>
#include <map>

#include "relay/validation.hpp"

namespace velorin::relay {
namespace {

std::uint64_t _number(const std::string& flag, const std::string& value, std::uint64_t low,
                      std::uint64_t high) {
    const auto number = parse_whole_number(value);
    if (!number || *number < low || *number > high) {
        throw UsageError(flag + " needs a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high));
    }
    return *number;
}

std::chrono::milliseconds _seconds(const std::string& flag, const std::string& value) {
    return std::chrono::seconds(_number(flag, value, 1, 24 * 3600));
}

void _check_api_options(const ServerOptions& options) {
    if (!options.api) {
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
    if (options.token_secret_file.empty()) {
        throw UsageError("--api needs --token-secret-file PATH");
    }
    // Clients cannot reach a wildcard address, so invites would name a relay nobody can use.
    if (options.public_url.empty() && (options.host == "0.0.0.0" || options.host == "::")) {
        throw UsageError("--api on " + options.host + " needs --public-url URL");
    }
}

}  // namespace

std::string usage_text() {
    return "usage: velorin-relay [--host ADDRESS] [--port N] [--tls-cert PEM --tls-key PEM]\n"
           "                     [--relay-key KEY] [--open] [--no-wait] [--no-pipeline]\n"
           "                     [--expiry-seconds N]\n"
           "                     [--max-message-bytes N] [--max-chunk-bytes N]\n"
           "                     [--max-messages N] [--max-total-chunk-bytes N]\n"
           "                     [--max-session-chunk-bytes N] [--max-session-message-bytes N]\n"
           "                     [--max-total-message-bytes N] [--max-answer-bytes N]\n"
           "                     [--max-connections N] [--max-body-memory BYTES]\n"
           "                     [--header-timeout SECONDS]\n"
           "                     [--idle-timeout SECONDS] [--tls-handshake-timeout SECONDS]\n"
           "                     [--min-transfer-rate BYTES] [--workers N] [--quiet]\n"
           "                     [--api --token-secret-file PATH [--updates-dir DIR]\n"
           "                      [--update-signing-key PEM] [--public-url URL]\n"
           "                      [--relay-token-ttl SECONDS] [--contact-token-ttl SECONDS]\n"
           "                      [--invites-per-minute N] [--invite-key KEY]]\n"
           "                     [--store memory|sqlite:PATH|redis://HOST:PORT[/DB]]\n"
           "\n"
           "  --host ADDRESS            address to listen on (default 127.0.0.1)\n"
           "  --port N                  port to listen on; 0 picks a free one (default 0)\n"
           "  --tls-cert, --tls-key     PEM certificate chain and private key: serve HTTPS\n"
           "  --relay-key KEY           require the header X-Velorin-Relay-Key: KEY\n"
           "  --open                    serve without access checks on any address\n"
           "  --no-wait                 answer at once, never hold a request (no long polling)\n"
           "  --no-pipeline             do not invite clients to send several chunk requests\n"
           "                            of one transfer at once\n"
           "  --expiry-seconds N        forget chunks and idle mailboxes after N s (86400)\n"
           "  --max-message-bytes N     largest mailbox message (65536)\n"
           "  --max-chunk-bytes N       largest chunk (1048604)\n"
           "  --max-messages N          messages per mailbox (10000)\n"
           "  --max-total-chunk-bytes N all chunks together (4294967296)\n"
           "  --max-session-chunk-bytes N    chunks of one session (1073741824)\n"
           "  --max-session-message-bytes N  messages of one session (67108864)\n"
           "  --max-total-message-bytes N    all messages together (1073741824)\n"
           "  --max-answer-bytes N      messages in one mailbox answer, about (1048576)\n"
           "  --max-connections N       open connections; the longest idle is shed (40000;\n"
           "                            fewer when the open-file limit is lower)\n"
           "  --max-body-memory N       bytes all request bodies being read may hold; past\n"
           "                            it the longest-reading is answered 503 (67108864)\n"
           "  --header-timeout N        seconds from a request's first byte to its end of\n"
           "                            headers (20)\n"
           "  --idle-timeout N          seconds a connection may wait for a request (60)\n"
           "  --tls-handshake-timeout N seconds for a TLS handshake (10)\n"
           "  --min-transfer-rate N     bytes per second a body or answer must move, beyond\n"
           "                            the header timeout (16384)\n"
           "  --workers N               I/O threads for all connections (one per core)\n"
           "  --quiet                   no request log on stderr\n"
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
           "  --invite-key KEY          new invites need the header X-Velorin-Invite-Key: KEY\n"
           "  --store URI               where mailboxes and chunks live: memory (default),\n"
           "                            sqlite:PATH (one machine, kept across restarts) or\n"
           "                            redis://HOST:PORT[/DB] (shared by several relays)\n"
           "\n"
           "Prints {\"url\": \"...\"} on stdout once it accepts connections; stops on SIGINT or "
           "SIGTERM.\n";
}

CommandLine parse_command_line(const std::vector<std::string>& arguments) {
    CommandLine result;
    ServerOptions& options = result.options;
    constexpr auto max_u64 = std::numeric_limits<std::uint64_t>::max();
    constexpr std::uint64_t max_size = std::numeric_limits<std::size_t>::max();

    using Setter = std::function<void(const std::string& flag, const std::string& value)>;
    const std::map<std::string, Setter> with_value = {
        {"--host", [&](const auto&, const auto& v) { options.host = v; }},
        {"--port",
         [&](const auto& f, const auto& v) {
             options.port = static_cast<int>(_number(f, v, 0, 65535));
         }},
        {"--tls-cert", [&](const auto&, const auto& v) { options.tls_cert_file = v; }},
        {"--tls-key", [&](const auto&, const auto& v) { options.tls_key_file = v; }},
        {"--relay-key", [&](const auto&, const auto& v) { options.relay_key = v; }},
        {"--expiry-seconds",
         [&](const auto& f, const auto& v) {
             options.expiry = std::chrono::seconds(_number(f, v, 1, 10ULL * 365 * 24 * 3600));
         }},
        {"--max-message-bytes",
         [&](const auto& f, const auto& v) {
             options.max_message_bytes = _number(f, v, 2, 64ULL << 20);
         }},
        {"--max-chunk-bytes",
         [&](const auto& f, const auto& v) {
             options.max_chunk_bytes = _number(f, v, 1, 1ULL << 30);
         }},
        {"--max-messages",
         [&](const auto& f, const auto& v) {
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
        {"--max-body-memory",
         [&](const auto& f, const auto& v) {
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
             options.invites_per_minute = static_cast<unsigned>(_number(f, v, 0, 1'000'000));
         }},
        {"--invite-key", [&](const auto&, const auto& v) { options.invite_key = v; }},
        {"--store", [&](const auto&, const auto& v) { options.store = v; }},
    };

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            result.show_help = true;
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
            if (i + 1 >= arguments.size()) {
                throw UsageError(argument + " needs a value");
            }
            it->second(argument, arguments[++i]);
        } else {
            throw UsageError("unknown argument: " + argument);
        }
    }
    if (options.tls_cert_file.empty() != options.tls_key_file.empty()) {
        throw UsageError("--tls-cert and --tls-key go together");
    }
    if (options.host.empty()) {
        throw UsageError("--host needs an address");
    }
    _check_api_options(options);
    return result;
}

}  // namespace velorin::relay
