// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a receiver does with the chunks it stored: removes them from the relay, several at once,
// and acknowledges each to the sender once its delete is done. A sender that announced
// CHUNK_ACKS_CAPABILITY is told of many chunks in one "file_chunk_acks" message; any other gets
// one "file_chunk_ack" per chunk.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace velorin {

// The most chunks one "file_chunk_acks" message names; a longer list goes in several, and one
// that names more is ignored.
inline constexpr std::size_t MAX_CHUNKS_PER_ACK_MESSAGE = 4096;

// The "ranges" member of a "file_chunk_acks" payload: ascending, inclusive [first, last] pairs
// covering `indexes` (in any order, repeats allowed).
nlohmann::json chunk_ack_ranges(std::vector<std::int64_t> indexes);
// The indexes that `ranges` names, ascending; none when it is not an array of [first, last]
// pairs of whole numbers with 0 <= first <= last, or names more than `most` chunks.
std::optional<std::vector<std::int64_t>> read_chunk_ack_ranges(const nlohmann::json& ranges,
                                                               std::size_t most);

// Deletes and acknowledgements of stored chunks, up to `depth` deletes at once on threads that
// live as long as it does; with a depth of 1 each release runs on the releasing thread, in order.
// Each chunk's acknowledgement follows its own delete. `batched`: the chunks whose deletes ended
// while an acknowledgement was being posted go together in the next one; otherwise each chunk
// has one of its own, posted right after its delete (so several are posted at once).
class ChunkRelease {
  public:
    // Neither may throw: each reports its own failures.
    using DeleteChunk = std::function<void(std::int64_t)>;
    using Acknowledge = std::function<void(const std::vector<std::int64_t>&)>;

    ChunkRelease(std::size_t depth, bool batched, DeleteChunk delete_chunk,
                 Acknowledge acknowledge);
    // Finishes: see finish().
    ~ChunkRelease();
    ChunkRelease(const ChunkRelease&) = delete;
    ChunkRelease& operator=(const ChunkRelease&) = delete;

    // Queues the deletes of `indexes` (which are durable here) behind the others.
    void release(std::vector<std::int64_t> indexes);
    // Returns once every chunk released so far is deleted and acknowledged.
    void finish();

  private:
    void _work();
    // After `index`'s delete, on the thread that made it.
    void _deleted(std::int64_t index, std::unique_lock<std::mutex>& lock);

    const std::size_t depth_;
    const bool batched_;
    const DeleteChunk delete_chunk_;
    const Acknowledge acknowledge_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::int64_t> queued_;    // released, delete not started
    std::vector<std::int64_t> deleted_;  // batched: deleted, acknowledgement not posted yet
    std::size_t busy_ = 0;               // deletes or acknowledgements under way
    bool acknowledging_ = false;         // batched: a thread is posting acknowledgements
    bool finishing_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace velorin
