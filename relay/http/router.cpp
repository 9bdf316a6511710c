// SPDX-License-Identifier: Apache-2.0
#include "relay/http/router.hpp"

#include <algorithm>

namespace velorin::relay::http {

void Router::add(Route route) {
    largest_body_ = std::max(largest_body_, route.max_body_bytes);
    std::regex pattern(route.pattern);
    entries_.push_back({std::move(route), std::move(pattern)});
}

Router::Match Router::find(std::string_view method, const std::string& path) const {
    const std::string_view routed = method == "HEAD" ? std::string_view("GET") : method;
    for (const auto& entry : entries_) {
        std::smatch groups;
        if (entry.route.method != routed || !std::regex_match(path, groups, entry.pattern)) {
            continue;
        }
        Match match{&entry.route, {}};
        for (std::size_t i = 1; i < groups.size(); ++i) {
            match.captures.push_back(groups[i].str());
        }
        return match;
    }
    return {};
}

}  // namespace velorin::relay::http
