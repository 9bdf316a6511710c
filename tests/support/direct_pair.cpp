// SPDX-License-Identifier: Apache-2.0
#include "support/direct_pair.hpp"

#include "velorin/crypto/crypto.hpp"

namespace velorin::testing {

// Sets up direct endpoints with short waits and records what their callbacks report.
// start_recorded_endpoint builds the parameters and hooks the callbacks to a shared, mutex-guarded
// record; pair_with then swaps candidates between two started endpoints so that they connect.
// Tests read the outcome through events_seen and acks_seen, which return copies.
DirectTimings quick_direct_timings() {
    DirectTimings timings;
    timings.connect_timeout_seconds = 1.0;
    timings.handshake_timeout_seconds = 1.5;
    timings.keepalive_seconds = 0.25;
    timings.silence_timeout_seconds = 1.5;
    timings.close_linger_seconds = 0.5;
    timings.settle_seconds = 0.2;
    timings.redial_min_seconds = 0.2;
    timings.redial_max_seconds = 1.0;
    return timings;
}

RecordedEndpoint::~RecordedEndpoint() {
    if (endpoint) {
        endpoint->stop();
        // Its threads must leave OpenSSL alone before the test program's exit tears it down.
        endpoint->wait_stopped(10);
    }
}

std::vector<std::string> RecordedEndpoint::events_seen() const {
    // The result is copied while the lock is held, so the caller gets a snapshot that later
    // callbacks cannot change.
    std::lock_guard lock(record->mutex);
    return record->events;
}

std::vector<std::pair<std::string, ChunkRange>> RecordedEndpoint::acks_seen() const {
    std::lock_guard lock(record->mutex);
    return record->acks;
}

void RecordedEndpoint::pair_with(RecordedEndpoint& other) {
    // Both payloads are collected before the first connect call, so each side is given candidates
    // from before either began connecting.
    const nlohmann::json mine = endpoint->candidates_payload();
    const nlohmann::json theirs = other.endpoint->candidates_payload();
    endpoint->connect(theirs);
    other.endpoint->connect(mine);
}

std::unique_ptr<RecordedEndpoint> start_recorded_endpoint(const SecureBytes& master_key,
                                                          const std::string& own,
                                                          const std::string& peer,
                                                          const DirectTimings& timings,
                                                          std::optional<std::string> machine_id) {
    auto recorded = std::make_unique<RecordedEndpoint>();
    // The callbacks capture this shared pointer and not the RecordedEndpoint, so one that runs
    // late still writes into a live record.
    std::shared_ptr<RecordedEndpoint::Record> record = recorded->record;
    DirectParams params;
    params.session_id = DIRECT_SESSION_ID;
    params.master_key = master_key;
    params.own_client_id = own;
    params.peer_client_id = peer;
    params.machine_id = std::move(machine_id);
    params.timings = timings;
    DirectEndpoint::Events events;
    events.on_up = [record](const std::shared_ptr<DirectLink>&) {
        std::lock_guard lock(record->mutex);
        record->events.push_back("up");
    };
    events.on_down = [record](const std::shared_ptr<DirectLink>&, const std::string& reason) {
        std::lock_guard lock(record->mutex);
        record->events.push_back("down: " + reason);
    };
    events.on_ack = [record](const std::string& file_id, ChunkRange range) {
        std::lock_guard lock(record->mutex);
        record->acks.emplace_back(file_id, range);
    };
    // The callbacks need only the record, so an event that arrives before this assignment is done
    // is still recorded.
    recorded->endpoint = DirectEndpoint::start(std::move(params), std::move(events));
    return recorded;
}

SecureBytes random_master_key() {
    return SecureBytes(random_bytes(32));
}

Bytes pattern_chunk(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on every run. Seed 0
    // starts at state 1; the first step makes it 1015568748, whose top byte is 60.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // cycles.
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

}  // namespace velorin::testing
