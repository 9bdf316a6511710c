// SPDX-License-Identifier: Apache-2.0
#pragma once

// The relay's HTTP routes: "/health", the session mailbox and the chunk store. Registered on a
// router that may carry other routes beside them.

#include <atomic>
#include <cstddef>

#include "relay/access.hpp"
#include "relay/address_shares.hpp"
#include "relay/faults.hpp"
#include "relay/http/router.hpp"
#include "relay/long_poll.hpp"
#include "relay/storage/storage.hpp"

namespace velorin::relay {

inline constexpr const char* RETAIN_CHUNK_HEADER = "X-Velorin-Retain-Chunk";

struct RelayTestHooks {
    FaultInjector faults;
    ChunkRequestGauge chunk_requests;
    std::atomic<bool> ignore_exclude{false};
    std::atomic<bool> drop_chunk_after_download{false};
    std::atomic<double> clock_offset_seconds{0.0};
};

struct RelayContext {
    Storage& storage;
    AccessPolicy& access;
    RelayTestHooks& hooks;
    std::size_t max_message_bytes;
    std::size_t max_chunk_bytes;
    std::size_t max_answer_bytes;  // a mailbox answer's messages, about
    LongPoll* long_poll;           // null: requests never wait and /health lists no "wait"
    bool chunk_pipeline;           // /health lists "chunk_pipeline"
    // Tests only: every route first takes a fault of hooks.faults, and chunk requests are
    // counted in hooks.chunk_requests. Off, the routes have no step before their handlers.
    bool fault_injection;
    // The quotas /health tells clients (the store enforces them).
    StorageLimits quotas;
    // Each client address's share of the stored bytes; null: none.
    AddressShares* shares;
    // The connections served at most, as /health tells it; 0 until the front knows it.
    std::atomic<std::size_t> max_connections{0};
    // The chunk bytes one session may keep stored, as /health tells it (0: not told), so that a
    // client can size its window of unacknowledged chunks to it.
    std::uint64_t max_session_chunk_bytes = 0;
};

// `context` must outlive the server.
void register_relay_routes(http::Router& router, RelayContext& context);

}  // namespace velorin::relay
