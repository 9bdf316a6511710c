// SPDX-License-Identifier: Apache-2.0
#include "relay/http/connection_registry.hpp"

#include <vector>

namespace velorin::relay::http {

// Admits a connection or names the limit that refused it. At the per-address cap only that
// address's own longest-idle connection can make way, even when the relay has room; a cap of 0
// turns this check off. Otherwise a full relay asks _room_in_full_relay for a victim. Either way
// one leaves before one enters, so the total does not grow.
ConnectionRegistry::Opened ConnectionRegistry::open(const std::string& address_key,
                                                    std::function<void()> cut,
                                                    std::function<void()> drain) {
    std::function<void()> shed;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        const auto mine = addresses_.find(address_key);
        if (max_per_address_ > 0 && mine != addresses_.end() &&
            mine->second.count >= max_per_address_) {
            if (mine->second.idle.empty()) {
                return {std::nullopt, Refusal::address_full};
            }
            shed = _take(mine->second.idle.front());
        } else if (entries_.size() >= max_) {
            const std::optional<std::uint64_t> victim = _room_in_full_relay(address_key);
            if (!victim) {
                return {std::nullopt, Refusal::relay_full};
            }
            shed = _take(*victim);
        }
        id = next_id_++;
        // Looked up afresh because _take drops an address whose count reaches 0: with a cap of 1,
        // shedding its only connection has just invalidated `mine`.
        Address& address = addresses_[address_key];
        _count(address_key, address, +1);
        address.busy.push_back(id);
        entries_.emplace(id, Entry{std::move(cut), std::move(drain), address_key, std::nullopt,
                                   std::prev(address.busy.end())});
        if (shed) {
            ++shed_;
        }
    }
    // Runs after the lock is released, so a callback that comes back into the registry, for
    // example through release, does not meet a mutex this thread still holds.
    if (shed) {
        shed();
    }
    return {id, Refusal::none};
}

std::optional<std::uint64_t> ConnectionRegistry::_room_in_full_relay(
    const std::string& newcomer) const {
    if (by_count_.empty()) {
        return std::nullopt;
    }
    // by_count_ groups addresses by how many connections they hold, so the last bucket has the
    // largest holders. With A at 5 and B at 3, a newcomer from B takes from A; at 4 each, B is
    // itself among the largest and must give up an idle one of its own or be refused.
    const auto& [most, holders] = *by_count_.rbegin();
    // The newcomer's own address is taken from only when it is no smaller than any other.
    const std::string& top = holders.count(newcomer) != 0 ? newcomer : *holders.begin();
    const Address& address = addresses_.at(top);
    if (!address.idle.empty()) {
        return address.idle.front();
    }
    // The address holding the most makes room only from its own.
    if (top == newcomer) {
        return std::nullopt;
    }
    // Its slowest before anyone else's idle one: the address holding the most pays for the room.
    if (!address.busy.empty()) {
        // Connections join the back of this list on opening or on leaving idle, so the front has
        // been busy longest.
        return address.busy.front();
    }
    return std::nullopt;
}

void ConnectionRegistry::set_idle(std::uint64_t id, bool idle) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    // An id already shed is ignored, and repeating the current state leaves the connection's place
    // in the idle order unchanged.
    if (it == entries_.end() || it->second.idle_position.has_value() == idle) {
        return;
    }
    Entry& entry = it->second;
    Address& address = addresses_.at(entry.address);
    if (idle) {
        entry.idle_position = idle_order_.insert(idle_order_.end(), id);
        // Splicing moves the node itself, so address_position stays valid in whichever list now
        // holds it.
        address.idle.splice(address.idle.end(), address.busy, entry.address_position);
    } else {
        idle_order_.erase(*entry.idle_position);
        entry.idle_position.reset();
        address.busy.splice(address.busy.end(), address.idle, entry.address_position);
    }
}

void ConnectionRegistry::release(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (entries_.count(id) != 0) {
        _take(id);
    }
}

void ConnectionRegistry::cut_all() {
    // Callbacks are copied out and run unlocked, since a release made from one would erase from
    // entries_ during the loop. Entries keep their slots until released.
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

bool ConnectionRegistry::shed_longest_idle() {
    std::function<void()> shed;
    {
        std::lock_guard lock(mutex_);
        if (idle_order_.empty()) {
            return false;
        }
        // idle_order_ spans all addresses, so the front is the longest idle in the whole registry.
        shed = _take(idle_order_.front());
        ++shed_;
    }
    shed();
    return true;
}

void ConnectionRegistry::drain_all() {
    std::vector<std::function<void()>> drains;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : entries_) {
            // A connection opened with an empty drain callback is cut instead.
            drains.push_back(entry.drain ? entry.drain : entry.cut);
        }
    }
    for (const auto& drain : drains) {
        drain();
    }
}

// The shed connection gives up its slot now; its own release later finds nothing.
std::function<void()> ConnectionRegistry::_take(std::uint64_t id) {
    // The caller holds mutex_ and has made sure the id exists; the result is not checked here.
    const auto found = entries_.find(id);
    Entry& entry = found->second;
    const auto address = addresses_.find(entry.address);
    if (entry.idle_position) {
        idle_order_.erase(*entry.idle_position);
        address->second.idle.erase(entry.address_position);
    } else {
        address->second.busy.erase(entry.address_position);
    }
    _count(entry.address, address->second, -1);
    if (address->second.count == 0) {
        addresses_.erase(address);
    }
    // Moved out before the erase destroys the entry, so the caller can run it once unlocked.
    std::function<void()> cut = std::move(entry.cut);
    entries_.erase(found);
    return cut;
}

void ConnectionRegistry::_count(const std::string& address_key, Address& address, int change) {
    if (address.count > 0) {
        const auto bucket = by_count_.find(address.count);
        bucket->second.erase(address_key);
        // Empty buckets are removed so the last one always names a real holder; going from 3 to 2,
        // an address leaves bucket 3 and joins bucket 2, and at 0 it is in none.
        if (bucket->second.empty()) {
            by_count_.erase(bucket);
        }
    }
    address.count = change > 0 ? address.count + 1 : address.count - 1;
    if (address.count > 0) {
        by_count_[address.count].insert(address_key);
    }
}

std::uint64_t ConnectionRegistry::shed_count() const {
    std::lock_guard lock(mutex_);
    // Counts connections shed by open and shed_longest_idle, not those ended by cut_all, drain_all
    // or release.
    return shed_;
}

std::size_t ConnectionRegistry::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace velorin::relay::http
