// SPDX-License-Identifier: Apache-2.0
#pragma once

// The route table of the HTTP front. A route names its method and path pattern, the largest body
// it takes, a check that may refuse a request from its headers alone (before the body is read),
// an optional step before the handler (a test fault's delay or answer) and the handler itself.
// A handler that may block runs off the I/O threads, so a slow store never holds up other
// connections; quick ones run in place.
//
// A pattern is a path whose segments are literal or "{}", which takes any one non-empty segment.
// Paths are matched segment by segment as they were sent: only a taken segment is decoded, after
// matching, so an escaped "/" ("%2F") never splits a segment and literal segments match only
// their own spelling.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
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
    // the thread that carries the connection. So does `admit`.
    bool may_block = false;
    // Sees the request without its body (captures, query and headers filled in).
    std::function<std::optional<Response>(const Request&)> admit;
    std::function<Interception(const Request&)> intercept;
    std::function<Response(Request&)> handle;
};

class Router {
  public:
    // Throws std::invalid_argument for a pattern that is no absolute path.
    void add(Route route);

    struct Match {
        const Route* route = nullptr;       // null: no route for this method and path
        std::vector<std::string> captures;  // the "{}" segments, percent-decoded
    };
    // `path` is the request target's path as sent, its escapes checked already.
    Match find(std::string_view method, std::string_view path) const;

    // The largest body any route takes: the bound of a request that no route will take.
    std::size_t largest_body() const { return largest_body_; }

    // The routes in the order they were added, and where one of them stands in it (size() for
    // null or a route of another router).
    std::size_t size() const { return entries_.size(); }
    const Route& route_at(std::size_t index) const { return entries_[index].route; }
    std::size_t index_of(const Route* route) const;

  private:
    struct Entry {
        Route route;
        std::vector<std::string> segments;  // "{}" takes one segment
    };
    std::vector<Entry> entries_;
    std::size_t largest_body_ = 0;
};

// The segments of an absolute path, split at every "/": "/a/b" gives "a", "b"; "/" gives "".
std::vector<std::string_view> path_segments(std::string_view path);

}  // namespace velorin::relay::http
