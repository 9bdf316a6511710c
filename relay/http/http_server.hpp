// SPDX-License-Identifier: Apache-2.0
#pragma once

// The event-driven HTTP/1.1 front: a few I/O threads carry every connection as a coroutine, and
// route handlers run on a separate pool so that a slow store never stalls the sockets. Plain
// TCP or TLS; every bound of `HttpLimits` applies while a request is read.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "relay/http/front_counters.hpp"
#include "relay/http/limits.hpp"
#include "relay/http/router.hpp"

namespace velorin::relay::http {

struct TlsFiles {
    std::string cert_file;  // PEM chain
    std::string key_file;
};

class HttpServer {
  public:
    // `router` must outlive the server. Throws std::runtime_error when the TLS files do not
    // load or the address cannot be bound.
    HttpServer(const Router& router, const HttpLimits& limits, const std::optional<TlsFiles>& tls,
               bool log_requests, const std::string& host, int port);
    ~HttpServer();  // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const;
    // Starts the threads; connections are accepted once it returns.
    void start();
    // Stops accepting, cuts every connection and joins the threads, within about a second.
    void stop();
    // Stops accepting and lets the connections end on their own for up to `bound`: requests
    // under way (and one that has begun to arrive) are answered and their connections closed,
    // held answers are given at once, idle connections close. Then stops as stop() does.
    void drain(std::chrono::milliseconds bound);

    std::size_t open_connections() const;
    // The connections served at most: the configured cap, or what the open-file limit allows.
    std::size_t connection_limit() const;
    std::uint64_t body_memory_in_use() const;
    const FrontCounters& counters() const;
    // Idle connections cut to make room for newcomers, since the start.
    std::uint64_t shed_connections() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velorin::relay::http
