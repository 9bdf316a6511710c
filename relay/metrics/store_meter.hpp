// SPDX-License-Identifier: Apache-2.0
#pragma once

// A store seen from the metrics: every call timed into a latency histogram per operation,
// quota refusals counted by reason and failures counted, on the way to the store underneath.
// Atomics only, so the calls of many threads never wait on one another here.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "relay/storage/storage.hpp"

namespace velorin::relay::metrics {

// The upper bounds of the latency buckets, in seconds (the last bucket is +Inf).
inline constexpr std::array<double, 14> LATENCY_BOUNDS = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5};

class LatencyHistogram {
  public:
    void observe(std::chrono::steady_clock::duration elapsed);
    // Observations at or below LATENCY_BOUNDS[i] (not cumulative); the last slot is above all.
    std::uint64_t bucket(std::size_t i) const {
        return buckets_[i].load(std::memory_order_relaxed);
    }
    std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
    double sum_seconds() const;

  private:
    std::array<std::atomic<std::uint64_t>, LATENCY_BOUNDS.size() + 1> buckets_{};
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> sum_nanoseconds_{0};
};

enum class StoreOperation {
    append_message,
    message_room,
    messages_after,
    put_chunk,
    get_chunk,
    delete_chunk,
    sweep,
};
inline constexpr std::size_t STORE_OPERATIONS = 7;
std::string_view operation_name(StoreOperation operation);

// The quota refusals: StoreResult's mailbox_full, session_full and storage_full.
inline constexpr std::size_t REFUSAL_REASONS = 3;
std::string_view refusal_reason(std::size_t reason);

struct StoreMeter {
    std::array<LatencyHistogram, STORE_OPERATIONS> latency;
    std::array<std::atomic<std::uint64_t>, REFUSAL_REASONS> refusals{};
    std::atomic<std::uint64_t> failures{0};  // calls that found the store unavailable
};

// Wraps `inner`; `meter` must outlive the result.
std::unique_ptr<Storage> make_metered_storage(std::unique_ptr<Storage> inner, StoreMeter& meter);

}  // namespace velorin::relay::metrics
