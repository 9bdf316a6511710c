// SPDX-License-Identifier: Apache-2.0
#include "relay/http/router.hpp"

#include <algorithm>
#include <stdexcept>

#include "relay/http/request_intake.hpp"

namespace velorin::relay::http {
namespace {

constexpr std::string_view CAPTURE = "{}";

}  // namespace

std::vector<std::string_view> path_segments(std::string_view path) {
    std::vector<std::string_view> segments;
    if (path.empty() || path.front() != '/') {
        return segments;
    }
    path.remove_prefix(1);
    while (true) {
        const std::size_t slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            return segments;
        }
        path.remove_prefix(slash + 1);
    }
}

void Router::add(Route route) {
    if (route.pattern.empty() || route.pattern.front() != '/') {
        throw std::invalid_argument("a route pattern is an absolute path: " + route.pattern);
    }
    largest_body_ = std::max(largest_body_, route.max_body_bytes);
    std::vector<std::string> segments;
    for (const std::string_view segment : path_segments(route.pattern)) {
        segments.emplace_back(segment);
    }
    entries_.push_back({std::move(route), std::move(segments)});
}

Router::Match Router::find(std::string_view method, std::string_view path) const {
    const std::string_view routed = method == "HEAD" ? std::string_view("GET") : method;
    const std::vector<std::string_view> segments = path_segments(path);
    for (const auto& entry : entries_) {
        if (entry.route.method != routed || entry.segments.size() != segments.size()) {
            continue;
        }
        bool matches = true;
        for (std::size_t i = 0; i < segments.size() && matches; ++i) {
            matches = entry.segments[i] == CAPTURE ? !segments[i].empty()
                                                   : entry.segments[i] == segments[i];
        }
        if (!matches) {
            continue;
        }
        Match match{&entry.route, {}};
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (entry.segments[i] == CAPTURE) {
                // The caller checked every escape of the path.
                match.captures.push_back(
                    percent_decode(segments[i], false).value_or(std::string()));
            }
        }
        return match;
    }
    return {};
}

}  // namespace velorin::relay::http
