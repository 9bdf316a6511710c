// SPDX-License-Identifier: Apache-2.0
#include "relay/faults.hpp"

#include <algorithm>

namespace velorin::relay {

void FaultInjector::add(FaultRule rule) {
    std::lock_guard lock(mutex_);
    rules_.push_back(std::move(rule));
}

void FaultInjector::clear() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

std::optional<FaultRule> FaultInjector::take(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    // Rules are tried in the order they were added, so an earlier match hides a later one. An
    // empty method fits every method, and an empty path_contains fits every path, as the test is a
    // substring search. A rule at 0 uses is skipped but stays in the list.
    const auto it = std::find_if(rules_.begin(), rules_.end(), [&](const FaultRule& rule) {
        return rule.times != 0 && (rule.method.empty() || rule.method == method) &&
               path.find(rule.path_contains) != std::string::npos;
    });
    if (it == rules_.end()) {
        return std::nullopt;
    }
    FaultRule taken = *it;
    // A negative count is never lowered, so that rule keeps matching until clear().
    if (it->times > 0) {
        --it->times;
    }
    return taken;
}

void ChunkRequestGauge::began(const std::string& method) {
    std::lock_guard lock(mutex_);
    std::size_t& most = most_[method];
    most = std::max(most, ++now_[method]);
}

void ChunkRequestGauge::ended(const std::string& method) {
    std::lock_guard lock(mutex_);
    // Needs an earlier began() for the same method: the count is unsigned and would wrap below
    // zero.
    --now_[method];
}

std::size_t ChunkRequestGauge::most_at_once(const std::string& method) const {
    std::lock_guard lock(mutex_);
    const auto found = most_.find(method);
    return found == most_.end() ? 0 : found->second;
}

}  // namespace velorin::relay
