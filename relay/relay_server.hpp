// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "relay/storage/storage.hpp"

namespace velorin::relay {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;               // 0 picks a free port
    std::string tls_cert_file;  // PEM; TLS is on when both files are given
    std::string tls_key_file;
    std::string relay_key;  // when set, "X-Velorin-Relay-Key" must match (or a valid token)
    bool open = false;      // serve without access checks even when not on loopback
    std::size_t max_message_bytes = 64 * 1024;
    std::size_t max_chunk_bytes = 1'048'604;
    std::size_t max_messages_per_mailbox = 10'000;
    std::uint64_t max_total_chunk_bytes = 4ULL * 1024 * 1024 * 1024;
    // One session never holds more than these, so that it cannot fill the store for everyone.
    std::uint64_t max_session_chunk_bytes = DEFAULT_MAX_SESSION_CHUNK_BYTES;
    std::uint64_t max_session_message_bytes = 64ULL * 1024 * 1024;
    std::uint64_t max_total_message_bytes = 1024ULL * 1024 * 1024;
    // What one client address (IPv6: one /64) may hold of the chunk and of the message totals,
    // in percent (0: no share of its own). The relay's own machine (127.0.0.1, ::1), where a
    // proxy in front of it connects from, has none.
    unsigned address_share_percent = 30;
    // Sessions an address was invited to (by the API service) that still hold data, before its
    // next invite gets 429; 0: no cap.
    std::size_t max_sessions_per_address = 64;
    // A mailbox answer carries the lowest-numbered messages up to about this many bytes (at
    // least one message); the client asks again from the last seq it got.
    std::size_t max_answer_bytes = 1024 * 1024;
    std::chrono::seconds expiry{24 * 3600};  // idle mailboxes and unclaimed chunks
    std::uint64_t first_seq = 0;  // 0: the wall clock in microseconds (see StorageLimits)
    int worker_threads = 0;       // I/O threads for all connections; 0: one per core
    bool log_requests = true;     // one line per request on stderr, never a token or key
    // The metrics listener (plain HTTP, GET /metrics): off while the port is below 0; 0 picks
    // a free port.
    std::string metrics_host = "127.0.0.1";
    int metrics_port = -1;
    // Where mailboxes and chunks live: "memory", "sqlite:PATH" or "redis://HOST:PORT[/DB]".
    std::string store = "memory";
    // Long polling: "wait" among the features of /health, and requests that ask to wait held.
    bool long_polling = true;
    // "chunk_pipeline" among the features of /health: clients may keep several chunk requests of
    // one transfer going at once.
    bool chunk_pipeline = true;
    // Tests only: add_fault() and most_chunk_requests_at_once() work. Off, a request goes from
    // its route straight to its handler, with no fault rules to look up.
    bool fault_injection = false;

    // Connections and deadlines, applied while a request is read.
    std::size_t max_connections = 40'000;  // over it the longest-idle connection is shed
    // Open connections of one client address (IPv6: one /64); 0: no cap of its own. When the
    // relay is full, room is made from the address that holds the most either way.
    std::size_t max_connections_per_address = 0;
    // Request bodies still being read hold at most this much memory together; past it the body
    // that has been reading longest is shed (503).
    std::uint64_t max_body_memory = 64ULL * 1024 * 1024;
    std::chrono::milliseconds header_timeout{20'000};  // first byte to the end of the headers
    std::chrono::milliseconds idle_timeout{60'000};    // kept-alive connection with no request
    std::chrono::milliseconds tls_handshake_timeout{10'000};
    // Bodies and answers get the header timeout plus their size at this many bytes per second.
    std::uint64_t min_transfer_rate = 16 * 1024;

    // The API service: invites, contact renewal and updates. With it on, the relay routes need
    // a relay token it issued for the session ID (or the relay key) unless `open` is set.
    bool api = false;
    std::string token_secret_file;        // required with `api`; created (mode 0600) if missing
    std::string updates_dir;              // empty: no updates are published
    std::string update_signing_key_file;  // PEM Ed25519 private key; empty: unsigned manifests
    std::string public_url;               // relay URL the API gives clients; empty: url()
    std::chrono::seconds relay_token_ttl{24 * 3600};
    std::chrono::seconds contact_token_ttl{180 * 24 * 3600};
    // New invites per client address and minute (a token bucket); 0: no limit.
    unsigned invites_per_minute = 10;
    std::string invite_key;  // when set, "X-Velorin-Invite-Key" must match to get an invite
};

// What a token check sees. Installed by the API service so that scoped, expiring tokens open
// the relay routes of one session ID.
using TokenValidator = std::function<bool(const std::string& token, const std::string& session_id)>;

// Fault injection for tests: requests whose method matches (empty = any) and whose path contains
// `path_contains` get `status` (0 = answer normally) after `delay`, `times` times (-1 = always).
struct FaultRule {
    std::string method;
    std::string path_contains;
    int status = 0;
    std::chrono::milliseconds delay{0};
    int times = -1;
};

class Storage;

class RelayServer {
  public:
    // Opens the store `options.store` names; throws std::runtime_error when it cannot.
    explicit RelayServer(ServerOptions options);
    RelayServer(ServerOptions options, std::unique_ptr<Storage> storage);
    ~RelayServer();  // stops the server
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // Binds and serves on a background thread; returns once connections are accepted.
    // Throws std::runtime_error when the address cannot be bound, TLS files do not load, the API
    // service's token secret or signing key cannot be used, or a non-loopback host would be
    // served without any access rule (no key, validator, API service or `open`).
    void start();
    void stop();
    // Stops accepting and lets what is under way finish for up to `bound` (held answers are
    // given at once), then stops.
    void drain(std::chrono::milliseconds bound);

    std::string url() const;  // "http://127.0.0.1:PORT" or "https://..."
    int port() const;
    int metrics_port() const;  // 0 when the metrics listener is off
    // The connections served at most, once started: --max-connections, or fewer when the
    // open-file limit would run out first.
    std::size_t connection_limit() const;

    void set_token_validator(TokenValidator validator);

    // Test hooks. add_fault, clear_faults and most_chunk_requests_at_once throw
    // std::logic_error unless `options.fault_injection` is on.
    void add_fault(FaultRule rule);
    void clear_faults();
    void set_ignore_exclude(bool ignore);           // answer polls as if `exclude` was not given
    void set_drop_chunk_after_download(bool drop);  // forget a chunk after its first download
    void set_clock_offset(std::chrono::duration<double> offset);  // shifts `received_at`
    std::size_t stored_chunk_count() const;
    // The most chunk requests with this method ("GET", "POST", "DELETE") that were served at once
    // since the start, each counted from the end of its body (test delays included) to its
    // answer.
    std::size_t most_chunk_requests_at_once(const std::string& method) const;
    std::uint64_t stored_chunk_bytes() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velorin::relay
