// SPDX-License-Identifier: Apache-2.0
#pragma once

// Two direct endpoints of one pretend session, as the two peers would run them: the same master
// key, client IDs "AAAAAAAA" (the lower) and "BBBBBBBB", short waits, and a record of every link
// event and acknowledgement.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velorin/direct/direct_endpoint.hpp"

namespace velorin::testing {

inline constexpr const char* DIRECT_SESSION_ID = "ABCDEFGHIJ";
inline constexpr const char* DIRECT_LOWER_ID = "AAAAAAAA";
inline constexpr const char* DIRECT_HIGHER_ID = "BBBBBBBB";

// Waits short enough for tests, long enough for a loaded machine.
DirectTimings quick_direct_timings();

// One endpoint and what it heard; stopped when it goes away.
struct RecordedEndpoint {
    struct Record {
        std::mutex mutex;
        std::vector<std::string> events;  // "up", "down: {reason}"
        std::vector<std::pair<std::string, ChunkRange>> acks;
    };
    std::shared_ptr<DirectEndpoint> endpoint;
    std::shared_ptr<Record> record = std::make_shared<Record>();  // the callbacks share it

    ~RecordedEndpoint();
    std::vector<std::string> events_seen() const;
    std::vector<std::pair<std::string, ChunkRange>> acks_seen() const;
    // Connects this endpoint to `other`'s candidates and `other` to this one's.
    void pair_with(RecordedEndpoint& other);
};

// Starts an endpoint for `own` talking to `peer` under `master_key`.
std::unique_ptr<RecordedEndpoint> start_recorded_endpoint(
    const SecureBytes& master_key, const std::string& own, const std::string& peer,
    const DirectTimings& timings = quick_direct_timings(),
    std::optional<std::string> machine_id = std::nullopt);

// A fresh random master key.
SecureBytes random_master_key();

// Sealed-chunk-shaped bytes: `size` bytes of a pattern that depends on `seed`.
Bytes pattern_chunk(std::size_t size, std::uint32_t seed);

}  // namespace velorin::testing
