// SPDX-License-Identifier: Apache-2.0
#pragma once

// Whether a file sent in one piece (to a peer that cannot stream: every chunk is stored before
// the receiver fetches any) fits the relay's chunk quota of one session.

#include <cstdint>
#include <string>

#include "velorin/net/relay_limits.hpp"

namespace velorin {

// What the sealed chunks of a file of `size` bytes count for on the relay, each at least
// `min_chunk_cost` bytes.
std::uint64_t legacy_upload_cost(std::uint64_t size, std::uint64_t min_chunk_cost);

// Empty when the file fits, or the relay did not tell its quota; otherwise why it cannot be sent.
std::string legacy_room_failure(const std::string& filename, std::uint64_t size,
                                const RelayLimits& limits);

}  // namespace velorin
