// SPDX-License-Identifier: Apache-2.0
#include "velorin/session/relay_window.hpp"

#include <algorithm>
#include <cmath>

namespace velorin {
namespace {

// A rate is measured over at least this long, so that a burst of acknowledgements that were
// posted together does not count as a fast link.
constexpr double SHORTEST_RATE_SAMPLE_SECONDS = 0.05;

}  // namespace

// A ceiling below the floor is raised to it, so the floor wins.
RelayWindow::RelayWindow(std::uint64_t floor_bytes, std::uint64_t ceiling_bytes)
    : floor_(floor_bytes), ceiling_(std::max(floor_bytes, ceiling_bytes)) {}

void RelayWindow::uploaded(std::int64_t index, std::uint64_t bytes, double now) {
    // An index still waiting keeps its first upload time and size, so a repeated upload does not
    // shorten the measured round trip.
    unacknowledged_.try_emplace(index, Sent{now, bytes});
    if (!sample_started_at_) {
        sample_started_at_ = now;
        sample_started_bytes_ = acknowledged_bytes_;
    }
}

void RelayWindow::acknowledged(std::int64_t index, double now) {
    const auto sent = unacknowledged_.find(index);
    // Unknown and repeated acknowledgements end here and count no bytes twice. Past this point
    // uploaded() has run, so sample_started_at_ is set.
    if (sent == unacknowledged_.end())
        return;
    const double round_trip = std::max(now - sent->second.at, 0.0);
    shortest_round_trip_ = std::min(shortest_round_trip_.value_or(round_trip), round_trip);
    acknowledged_bytes_ += sent->second.bytes;
    unacknowledged_.erase(sent);
    const double elapsed = now - *sample_started_at_;
    // A sample closes only after a full round trip: with a shortest one of 0.2 s, 1,000,000 bytes
    // acknowledged over 0.25 s give 4,000,000 bytes per second.
    if (elapsed >= std::max(*shortest_round_trip_, SHORTEST_RATE_SAMPLE_SECONDS)) {
        const double rate =
            static_cast<double>(acknowledged_bytes_ - sample_started_bytes_) / elapsed;
        fastest_rate_ = std::max(fastest_rate_, rate);
        sample_started_at_ = now;
        sample_started_bytes_ = acknowledged_bytes_;
    }
}

std::uint64_t RelayWindow::bytes() const {
    if (!shortest_round_trip_ || fastest_rate_ <= 0.0)
        return floor_;
    const double wanted = std::ceil(2.0 * fastest_rate_ * *shortest_round_trip_);
    // Compared as doubles before the cast below, because converting a value too large for the
    // integer type is undefined. At 4,000,000 bytes per second and 0.2 s, the wanted window is
    // 1,600,000 bytes.
    if (wanted >= static_cast<double>(ceiling_))
        return ceiling_;
    return std::max(floor_, static_cast<std::uint64_t>(wanted));
}

std::size_t RelayWindow::chunks(std::uint64_t chunk_bytes) const {
    // The inner maximum prevents division by zero; the outer one lets a chunk larger than the
    // window still go out.
    return static_cast<std::size_t>(
        std::max<std::uint64_t>(1, bytes() / std::max<std::uint64_t>(chunk_bytes, 1)));
}

}  // namespace velorin
