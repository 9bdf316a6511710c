// SPDX-License-Identifier: Apache-2.0
#pragma once

// The route table of the HTTP front. A route names its method and path pattern, the largest body
// it takes, a check that may refuse a request from its headers alone (before the body is read),
// an optional step before the handler (a test fault's delay or answer) and the handler itself.
// A handler that may block runs off the I/O threads, so a slow store never holds up other
// connections; quick ones run in place.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "relay/http/message.hpp"

namespace velorin::relay::http {

// What the step before the handler decided: wait `delay`, then give `answer` if set, otherwise
// run the handler.
struct Interception {
    std::chrono::milliseconds delay{0};
    std::optional<Response> answer;
};

struct Route {
    std::string method;  // "GET" routes answer "HEAD" too
    std::string pattern;
    std::size_t max_body_bytes = 0;
    // The handler may wait on a disk or a network: it runs on the handler pool rather than on
    // the thread that carries the connection.
    bool may_block = false;
    // Sees the request without its body (captures, query and headers filled in).
    std::function<std::optional<Response>(const Request&)> admit;
    std::function<Interception(const Request&)> intercept;
    std::function<Response(Request&)> handle;
};

class Router {
  public:
    void add(Route route);

    struct Match {
        const Route* route = nullptr;  // null: no route for this method and path
        std::vector<std::string> captures;
    };
    Match find(std::string_view method, const std::string& path) const;

    // The largest body any route takes: the bound of a request that no route will take.
    std::size_t largest_body() const { return largest_body_; }

  private:
    struct Entry {
        Route route;
        std::regex pattern;
    };
    std::vector<Entry> entries_;
    std::size_t largest_body_ = 0;
};

}  // namespace velorin::relay::http
