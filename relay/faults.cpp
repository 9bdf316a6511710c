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
    const auto it = std::find_if(rules_.begin(), rules_.end(), [&](const FaultRule& rule) {
        return rule.times != 0 && (rule.method.empty() || rule.method == method) &&
               path.find(rule.path_contains) != std::string::npos;
    });
    if (it == rules_.end()) {
        return std::nullopt;
    }
    FaultRule taken = *it;
    if (it->times > 0) {
        --it->times;
    }
    return taken;
}

}  // namespace velorin::relay
