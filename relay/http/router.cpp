// SPDX-License-Identifier: Apache-2.0
#include "relay/http/router.hpp"

#include <algorithm>
#include <stdexcept>

#include "relay/http/request_intake.hpp"

namespace velorin::relay::http {
namespace {

// Keeps the routes in the order they were added and scans them in that order, so the first fit
// wins and a literal route must be added before a "{}" route that would also take its path.
// Patterns are cut into segments once, when added, while a lookup walks the path against them
// piece by piece. Lookups hand out pointers into the entry vector, and positions are found by
// comparing those addresses, so routes must all be added before the first lookup: growth of the
// vector would leave earlier pointers dangling.
constexpr std::string_view CAPTURE = "{}";

}  // namespace

// The results are views into the caller's text, which must outlive them. "/a/" gives "a" and "",
// so a trailing slash makes a different path; a path that is not absolute gives no segments.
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
    // Copied into strings before the route is moved below, because the views point into its
    // pattern.
    for (const std::string_view segment : path_segments(route.pattern)) {
        segments.emplace_back(segment);
    }
    entries_.push_back({std::move(route), std::move(segments)});
}

std::size_t Router::index_of(const Route* route) const {
    std::size_t index = 0;
    while (index < entries_.size() && &entries_[index].route != route) {
        ++index;
    }
    return index;
}

Router::Match Router::find(std::string_view method, std::string_view path) const {
    const std::string_view routed = method == "HEAD" ? std::string_view("GET") : method;
    if (path.empty() || path.front() != '/') {
        return {};
    }
    std::vector<std::string_view> taken;
    for (const auto& entry : entries_) {
        if (entry.route.method != routed) {
            continue;
        }
        // Segment by segment, stopping at the first that differs: a path of thousands of
        // segments costs each route no more than its own length.
        taken.clear();
        std::string_view left = path.substr(1);
        bool matches = true;
        for (std::size_t i = 0; i < entry.segments.size() && matches; ++i) {
            const std::size_t slash = left.find('/');
            const std::string_view segment = left.substr(0, slash);
            const bool last = i + 1 == entry.segments.size();
            // The path must end exactly where the pattern does: for "/a/{}" and "/a/b/c", the
            // second segment is the pattern's last but a slash still follows, so the route is
            // passed over.
            matches =
                (slash == std::string_view::npos) == last &&
                (entry.segments[i] == CAPTURE ? !segment.empty() : entry.segments[i] == segment);
            if (entry.segments[i] == CAPTURE) {
                taken.push_back(segment);
            }
            left = slash == std::string_view::npos ? std::string_view() : left.substr(slash + 1);
        }
        if (!matches) {
            continue;
        }
        Match match{&entry.route, {}};
        for (const std::string_view segment : taken) {
            // The caller checked every escape of the path.
            match.captures.push_back(percent_decode(segment, false).value_or(std::string()));
        }
        return match;
    }
    return {};
}

}  // namespace velorin::relay::http
