// SPDX-License-Identifier: Apache-2.0
#pragma once

// One accepted connection, served as a coroutine on one event loop: keep-alive requests one
// after another, each read within the front's bounds and deadlines.

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "relay/http/body_memory.hpp"
#include "relay/http/connection_registry.hpp"
#include "relay/http/front_counters.hpp"
#include "relay/http/limits.hpp"
#include "relay/http/router.hpp"

namespace velorin::relay::http {

struct FrontContext {
    const Router& router;
    const HttpLimits& limits;
    ConnectionRegistry& registry;
    BodyMemory& bodies;
    boost::asio::thread_pool& handlers;
    const std::atomic<bool>& stopping;
    bool log_requests;
    // TLS newcomers turned away, still in their handshake or answer. Outlives the event loops:
    // a turned-away connection may still be pending when they are torn down.
    std::atomic<std::size_t>& tls_turn_aways;
    FrontCounters& counters;
};

// Serves `socket` on its executor's loop (one thread runs it) until it closes; `tls` null for plain
// HTTP. When the connection cap leaves no room, the newcomer is turned away with a 503.
void start_connection(FrontContext& front, boost::asio::ip::tcp::socket socket, SSL_CTX* tls);

}  // namespace velorin::relay::http
