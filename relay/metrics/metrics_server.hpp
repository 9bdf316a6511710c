// SPDX-License-Identifier: Apache-2.0
#pragma once

// The metrics listener: plain HTTP on an address of its own (kept off the public port), one
// route, `GET /metrics`, a small connection cap and one I/O thread.

#include <functional>
#include <memory>
#include <string>

#include "relay/http/http_server.hpp"
#include "relay/http/router.hpp"

namespace velorin::relay::metrics {

class MetricsServer {
  public:
    // `render` gives the page; it runs on the listener's handler pool. Throws
    // std::runtime_error when the address cannot be bound.
    MetricsServer(const std::string& host, int port, std::function<std::string()> render);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    int port() const { return http_->port(); }
    void start() { http_->start(); }
    void stop() { http_->stop(); }

  private:
    http::Router router_;
    std::unique_ptr<http::HttpServer> http_;
};

}  // namespace velorin::relay::metrics
