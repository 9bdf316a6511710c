// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the HTTP front counts for an operator: requests by route and status, bytes in and out,
// held answers, newcomers turned away. Plain atomics, counted relaxed: a request
// costs a few uncontended increments and no lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velorin::relay::http {

class FrontCounters {
  public:
    // Statuses counted one by one; anything outside lands on the first.
    static constexpr int LOWEST_STATUS = 100;
    static constexpr int STATUS_SLOTS = 500;

    // Slots 0 .. routes - 1 are the router's routes in order; slot `routes` takes requests that
    // matched none (or were refused before their route was known).
    explicit FrontCounters(std::size_t routes);

    std::size_t unrouted_slot() const { return routes_; }
    void count_request(std::size_t slot, int status, std::uint64_t bytes_in,
                       std::uint64_t bytes_out);
    std::uint64_t requests(std::size_t slot, int status) const;

    std::atomic<std::uint64_t> bytes_in{0};
    std::atomic<std::uint64_t> bytes_out{0};
    std::atomic<std::int64_t> held{0};          // answers waiting for a change right now
    std::atomic<std::uint64_t> turned_away{0};  // newcomers answered 503 with no room

  private:
    using Statuses = std::array<std::atomic<std::uint64_t>, STATUS_SLOTS>;
    std::size_t routes_;
    std::unique_ptr<Statuses[]> statuses_;
};

}  // namespace velorin::relay::http
