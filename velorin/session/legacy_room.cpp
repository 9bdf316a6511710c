// SPDX-License-Identifier: Apache-2.0
#include "velorin/session/legacy_room.hpp"

#include <algorithm>
#include <cstdio>

#include "velorin/crypto/crypto.hpp"

namespace velorin {
namespace {

// "1,025.0 MiB"
std::string _mebibytes(std::uint64_t bytes) {
    char text[32];
    // The divisor is 1024 * 1024, so 1,572,864 bytes print as "1.5 MiB"; even the largest 64-bit
    // count fits in the buffer.
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

}  // namespace

// Each full chunk counts as MAX_SEALED_CHUNK and the tail as its own bytes plus CHUNK_OVERHEAD,
// both raised to min_chunk_cost when that is larger. With no minimum, 2 * CHUNK_SIZE + 1 bytes
// cost 2 * MAX_SEALED_CHUNK + 1 + CHUNK_OVERHEAD.
std::uint64_t legacy_upload_cost(std::uint64_t size, std::uint64_t min_chunk_cost) {
    const std::uint64_t full_chunks = size / CHUNK_SIZE;
    const std::uint64_t rest = size % CHUNK_SIZE;
    std::uint64_t cost = full_chunks * std::max<std::uint64_t>(MAX_SEALED_CHUNK, min_chunk_cost);
    // An empty file is one empty chunk.
    if (rest != 0 || full_chunks == 0)
        cost += std::max<std::uint64_t>(rest + CHUNK_OVERHEAD, min_chunk_cost);
    return cost;
}

std::string legacy_room_failure(const std::string& filename, std::uint64_t size,
                                const RelayLimits& limits) {
    // Only an absent quota skips the check; a quota of 0 is compared like any other.
    if (!limits.max_session_chunk_bytes)
        return {};
    const std::uint64_t cost = legacy_upload_cost(size, limits.min_chunk_cost_bytes.value_or(0));
    // A cost equal to the quota still fits.
    if (cost <= *limits.max_session_chunk_bytes)
        return {};
    return filename +
           " is too large for this relay: the peer's app receives files only in one "
           "piece, which needs " +
           _mebibytes(cost) + " on the relay, and the relay keeps at most " +
           _mebibytes(*limits.max_session_chunk_bytes) +
           " for a session. Send it to a peer with a newer app, or through a relay that allows "
           "more.";
}

}  // namespace velorin
