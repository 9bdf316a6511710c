// SPDX-License-Identifier: Apache-2.0
#pragma once

// The event-driven HTTP/1.1 front: a few I/O threads carry every connection as a coroutine, and
// route handlers run on a separate pool so that a slow store never stalls the sockets. Plain
// TCP or TLS; every bound of `HttpLimits` applies while a request is read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

    std::size_t open_connections() const;
    // The connections served at most: the configured cap, or what the open-file limit allows.
    std::size_t connection_limit() const;
    std::uint64_t body_memory_in_use() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velorin::relay::http
