// SPDX-License-Identifier: Apache-2.0
#pragma once

// How many bytes of one streaming send may wait on the relay unacknowledged, for a receiver that
// acknowledges in batches: about twice what the path holds (the fastest acknowledged rate times
// the shortest time from a chunk's upload to its acknowledgement), so that one transfer fills a
// long fat link, never below the fixed window every peer gets, and never above `ceiling` (what
// the relay lets one session store, shared with its other transfers).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace velorin {

class RelayWindow {
  public:
    RelayWindow(std::uint64_t floor_bytes, std::uint64_t ceiling_bytes);

    // Times are monotonic seconds.
    void uploaded(std::int64_t index, std::uint64_t bytes, double now);
    void acknowledged(std::int64_t index, double now);

    std::uint64_t bytes() const;
    // The window in whole chunks of `chunk_bytes`, at least 1.
    std::size_t chunks(std::uint64_t chunk_bytes) const;

  private:
    struct Sent {
        double at;
        std::uint64_t bytes;
    };
    std::uint64_t floor_;
    std::uint64_t ceiling_;
    std::map<std::int64_t, Sent> unacknowledged_;
    std::optional<double> shortest_round_trip_;
    double fastest_rate_ = 0.0;  // bytes per second, over at least one round trip
    std::uint64_t acknowledged_bytes_ = 0;
    std::optional<double> sample_started_at_;
    std::uint64_t sample_started_bytes_ = 0;
};

}  // namespace velorin
