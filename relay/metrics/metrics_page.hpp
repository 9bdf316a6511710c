// SPDX-License-Identifier: Apache-2.0
#pragma once

// The relay's metrics in the Prometheus text format (version 0.0.4). Route labels are the route
// patterns ("/v1/sessions/{}/messages"), never a path as sent: no session ID reaches the
// metrics, and a client cannot add series.

#include <cstddef>
#include <cstdint>
#include <string>

#include "relay/http/front_counters.hpp"
#include "relay/http/router.hpp"
#include "relay/metrics/store_meter.hpp"

namespace velorin::relay::metrics {

inline constexpr const char* CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// Gauges and counters read at the moment of the scrape.
struct RelayReadings {
    std::size_t open_connections = 0;
    std::uint64_t shed_connections = 0;
    std::uint64_t body_memory_bytes = 0;
    std::size_t stored_chunks = 0;
    std::uint64_t stored_chunk_bytes = 0;
    std::uint64_t expired_items = 0;
    std::uint64_t resident_memory_bytes = 0;
};

std::string render_metrics(const http::Router& router, const http::FrontCounters& front,
                           const StoreMeter& store, const RelayReadings& readings);

// This process's resident memory, 0 where the system does not tell.
std::uint64_t resident_memory_bytes();

}  // namespace velorin::relay::metrics
