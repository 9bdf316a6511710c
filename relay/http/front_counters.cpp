// SPDX-License-Identifier: Apache-2.0
#include "relay/http/front_counters.hpp"

namespace velorin::relay::http {
namespace {

// Tallies requests in a table of relaxed atomics, one row per route plus a last one for unrouted
// requests, and one column per status. Counting and reading share this mapping: 404 goes to column
// 304, while 99 and 600 both join 100 in column 0.
std::size_t _status_slot(int status) {
    const int slot = status - FrontCounters::LOWEST_STATUS;
    return slot < 0 || slot >= FrontCounters::STATUS_SLOTS ? 0 : static_cast<std::size_t>(slot);
}

}  // namespace

FrontCounters::FrontCounters(std::size_t routes)
    : routes_(routes), statuses_(std::make_unique<Statuses[]>(routes + 1)) {}

void FrontCounters::count_request(std::size_t slot, int status, std::uint64_t in,
                                  std::uint64_t out) {
    // A slot past the table is counted as unrouted here, whereas requests() reads it as 0.
    const std::size_t route = slot > routes_ ? routes_ : slot;
    statuses_[route][_status_slot(status)].fetch_add(1, std::memory_order_relaxed);
    bytes_in.fetch_add(in, std::memory_order_relaxed);
    bytes_out.fetch_add(out, std::memory_order_relaxed);
}

std::uint64_t FrontCounters::requests(std::size_t slot, int status) const {
    if (slot > routes_) {
        return 0;
    }
    return statuses_[slot][_status_slot(status)].load(std::memory_order_relaxed);
}

}  // namespace velorin::relay::http
