// SPDX-License-Identifier: Apache-2.0
#pragma once

// The open connections of the front, counted against the connection cap and, per client address
// (see client_address_key), against the per-address cap. A connection that waits for its next
// request is idle; one in the middle of a request is busy, and the one busy longest is the
// slowest. An address at its own cap gets room only from its own idle connections. When the
// relay is full, room comes from the address holding the most connections (its longest idle,
// else its slowest), so that one address cannot keep others out; a newcomer from that address
// itself gets room only from its idle connections, and is otherwise turned away.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace velorin::relay::http {

class ConnectionRegistry {
  public:
    // `max_per_address` 0: no cap of its own per address.
    explicit ConnectionRegistry(std::size_t max_connections, std::size_t max_per_address = 0)
        : max_(max_connections), max_per_address_(max_per_address) {}

    enum class Refusal { none, relay_full, address_full };
    struct Opened {
        std::optional<std::uint64_t> id;  // nothing when refused
        Refusal refusal = Refusal::none;
    };
    // A slot for a new connection from `address_key`; `cut` closes it from any thread, `drain`
    // asks it from any thread to finish what it is doing and close.
    Opened open(const std::string& address_key, std::function<void()> cut,
                std::function<void()> drain = {});
    void set_idle(std::uint64_t id, bool idle);
    void release(std::uint64_t id);
    // Cuts every connection (they release their slots as they end).
    void cut_all();
    // Asks every connection to drain.
    void drain_all();
    // Cuts the longest-idle connection; false when none is idle.
    bool shed_longest_idle();

    std::size_t count() const;
    // Connections cut to make room, since the start.
    std::uint64_t shed_count() const;

  private:
    using Ids = std::list<std::uint64_t>;
    struct Address {
        std::size_t count = 0;
        Ids idle;  // longest idle first
        Ids busy;  // busy longest first
    };
    struct Entry {
        std::function<void()> cut;
        std::function<void()> drain;
        std::string address;
        std::optional<Ids::iterator> idle_position;  // in idle_order_
        Ids::iterator address_position;              // in its address's idle or busy list
    };

    // Under mutex_: takes connection `id` out and gives the call that cuts it.
    std::function<void()> _take(std::uint64_t id);
    // Under mutex_: what to cut to make room in a full relay for a newcomer from `newcomer`.
    std::optional<std::uint64_t> _room_in_full_relay(const std::string& newcomer) const;
    void _count(const std::string& address_key, Address& address, int change);

    const std::size_t max_;
    const std::size_t max_per_address_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    Ids idle_order_;  // longest idle first
    std::unordered_map<std::string, Address> addresses_;
    // Addresses by how many connections they hold.
    std::map<std::size_t, std::unordered_set<std::string>> by_count_;
    std::uint64_t next_id_ = 1;
    std::uint64_t shed_ = 0;
};

}  // namespace velorin::relay::http
