// SPDX-License-Identifier: Apache-2.0
#include "relay/http/connection_registry.hpp"

#include <vector>

namespace velorin::relay::http {

std::optional<std::uint64_t> ConnectionRegistry::open(std::function<void()> cut,
                                                      std::function<void()> drain) {
    std::function<void()> shed;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= max_) {
            if (idle_order_.empty()) {
                return std::nullopt;
            }
            shed = _take_longest_idle();
        }
        id = next_id_++;
        entries_.emplace(id, Entry{std::move(cut), std::move(drain), std::nullopt});
    }
    if (shed) {
        shed();
    }
    return id;
}

void ConnectionRegistry::set_idle(std::uint64_t id, bool idle) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end() || it->second.idle_position.has_value() == idle) {
        return;
    }
    if (idle) {
        it->second.idle_position = idle_order_.insert(idle_order_.end(), id);
    } else {
        idle_order_.erase(*it->second.idle_position);
        it->second.idle_position.reset();
    }
}

void ConnectionRegistry::release(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) {
        return;
    }
    if (it->second.idle_position) {
        idle_order_.erase(*it->second.idle_position);
    }
    entries_.erase(it);
}

void ConnectionRegistry::cut_all() {
    std::vector<std::function<void()>> cuts;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : entries_) {
            cuts.push_back(entry.cut);
        }
    }
    for (const auto& cut : cuts) {
        cut();
    }
}

void ConnectionRegistry::drain_all() {
    std::vector<std::function<void()>> drains;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : entries_) {
            drains.push_back(entry.drain ? entry.drain : entry.cut);
        }
    }
    for (const auto& drain : drains) {
        drain();
    }
}

bool ConnectionRegistry::shed_longest_idle() {
    std::function<void()> shed;
    {
        std::lock_guard lock(mutex_);
        if (idle_order_.empty()) {
            return false;
        }
        shed = _take_longest_idle();
    }
    shed();
    return true;
}

// The shed connection gives up its slot now; its own release later finds nothing.
std::function<void()> ConnectionRegistry::_take_longest_idle() {
    const auto oldest = entries_.find(idle_order_.front());
    idle_order_.pop_front();
    std::function<void()> cut = std::move(oldest->second.cut);
    entries_.erase(oldest);
    ++shed_;
    return cut;
}

std::uint64_t ConnectionRegistry::shed_count() const {
    std::lock_guard lock(mutex_);
    return shed_;
}

std::size_t ConnectionRegistry::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace velorin::relay::http
