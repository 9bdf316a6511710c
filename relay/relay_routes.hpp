#pragma once

// The relay's HTTP routes: "/health", the session mailbox and the chunk store. Registered on any
// httplib server, so that a server that also answers other routes can carry them.

#include <httplib.h>

#include <atomic>
#include <cstddef>

#include "relay/access.hpp"
#include "relay/faults.hpp"
#include "relay/storage.hpp"

namespace velorin::relay {

inline constexpr const char* RETAIN_CHUNK_HEADER = "X-Velorin-Retain-Chunk";

struct RelayTestHooks {
    std::atomic<bool> ignore_exclude{false};
    std::atomic<bool> drop_chunk_after_download{false};
    std::atomic<double> clock_offset_seconds{0.0};
};

struct RelayContext {
    Storage& storage;
    AccessPolicy& access;
    FaultInjector& faults;
    RelayTestHooks& hooks;
    std::size_t max_message_bytes;
    std::size_t max_chunk_bytes;
};

// `context` must outlive the server.
void register_relay_routes(httplib::Server& server, RelayContext& context);

}  // namespace velorin::relay
