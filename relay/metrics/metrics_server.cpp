// SPDX-License-Identifier: Apache-2.0
#include "relay/metrics/metrics_server.hpp"

#include <chrono>
#include <utility>

#include "relay/metrics/metrics_page.hpp"

namespace velorin::relay::metrics {
namespace {

// Prometheus and a person with curl: a few at a time at most.
constexpr std::size_t MAX_CONNECTIONS = 64;

http::HttpLimits _limits() {
    http::HttpLimits limits;
    limits.max_connections = MAX_CONNECTIONS;
    limits.max_body_memory = 1024 * 1024;
    limits.header_timeout = std::chrono::seconds(10);
    limits.idle_timeout = std::chrono::seconds(120);  // past a scrape interval of a minute
    limits.io_threads = 1;
    return limits;
}

}  // namespace

MetricsServer::MetricsServer(const std::string& host, int port,
                             std::function<std::string()> render) {
    http::Route route;
    route.method = "GET";
    route.pattern = "/metrics";
    // A store over the network answers its totals over the network too.
    route.may_block = true;
    route.handle = [render = std::move(render)](http::Request&) {
        http::Response response;
        response.content_type = CONTENT_TYPE;
        response.body = std::make_shared<const std::string>(render());
        return response;
    };
    router_.add(std::move(route));
    http_ = std::make_unique<http::HttpServer>(router_, _limits(), std::nullopt, false, host, port);
}

MetricsServer::~MetricsServer() {
    http_.reset();
}

}  // namespace velorin::relay::metrics
