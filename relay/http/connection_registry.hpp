// SPDX-License-Identifier: Apache-2.0
#pragma once

// The open connections of the front, counted against the connection cap. A connection that waits
// for its next request is idle; when the cap is reached the longest-idle one is shed to make room,
// and only when none is idle is a newcomer turned away.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace velorin::relay::http {

class ConnectionRegistry {
  public:
    explicit ConnectionRegistry(std::size_t max_connections) : max_(max_connections) {}

    // A slot for a new connection; `cut` closes it from any thread, `drain` asks it from any
    // thread to finish what it is doing and close. Nothing when the cap is reached and no
    // connection is idle.
    std::optional<std::uint64_t> open(std::function<void()> cut, std::function<void()> drain = {});
    void set_idle(std::uint64_t id, bool idle);
    void release(std::uint64_t id);
    // Cuts every connection (they release their slots as they end).
    void cut_all();
    // Asks every connection to drain.
    void drain_all();
    // Cuts the longest-idle connection; false when none is idle.
    bool shed_longest_idle();

    std::size_t count() const;
    // Idle connections cut to make room, since the start.
    std::uint64_t shed_count() const;

  private:
    // Under mutex_, with a connection idle: takes it out and gives the call that cuts it.
    std::function<void()> _take_longest_idle();

    struct Entry {
        std::function<void()> cut;
        std::function<void()> drain;
        std::optional<std::list<std::uint64_t>::iterator> idle_position;
    };

    const std::size_t max_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::list<std::uint64_t> idle_order_;  // longest idle first
    std::uint64_t next_id_ = 1;
    std::uint64_t shed_ = 0;
};

}  // namespace velorin::relay::http
