// SPDX-License-Identifier: Apache-2.0
#include "velorin/session/chunk_acks.hpp"

#include <algorithm>
#include <utility>

namespace velorin {

// Packs acknowledged chunk indexes into ranges and unpacks them again, and runs the deletes that
// come before each acknowledgement. Released indexes wait in a queue that worker threads empty,
// each deleting one chunk at a time and then acknowledging it, alone or in a batch. One mutex
// guards the queue and counters but is let go around both callbacks, and one condition variable
// wakes the workers as well as finish().
nlohmann::json chunk_ack_ranges(std::vector<std::int64_t> indexes) {
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    nlohmann::json ranges = nlohmann::json::array();
    for (std::size_t i = 0; i < indexes.size();) {
        std::size_t j = i;
        // Indexes 3, 4, 5, 9 give [3, 5] and [9, 9].
        while (j + 1 < indexes.size() && indexes[j + 1] == indexes[j] + 1)
            ++j;
        ranges.push_back({indexes[i], indexes[j]});
        i = j + 1;
    }
    return ranges;
}

std::optional<std::vector<std::int64_t>> read_chunk_ack_ranges(const nlohmann::json& ranges,
                                                               std::size_t most) {
    if (!ranges.is_array())
        return std::nullopt;
    std::vector<std::int64_t> indexes;
    for (const nlohmann::json& range : ranges) {
        if (!range.is_array() || range.size() != 2 || !range[0].is_number_integer() ||
            !range[1].is_number_integer())
            return std::nullopt;
        const auto first = range[0].get<std::int64_t>();
        const auto last = range[1].get<std::int64_t>();
        // A range names last - first + 1 chunks, hence >=. With `most` 4096, [0, 4095] just fits
        // and any further range is refused. Repeats count towards the limit, and checking before
        // the loop keeps a huge range from filling memory.
        if (first < 0 || last < first ||
            static_cast<std::uint64_t>(last - first) >= most - indexes.size())
            return std::nullopt;
        for (std::int64_t index = first; index <= last; ++index)
            indexes.push_back(index);
    }
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    return indexes;
}

ChunkRelease::ChunkRelease(std::size_t depth, bool batched, DeleteChunk delete_chunk,
                           Acknowledge acknowledge)
    : depth_(std::max<std::size_t>(depth, 1)),
      batched_(batched),
      delete_chunk_(std::move(delete_chunk)),
      acknowledge_(std::move(acknowledge)) {}

ChunkRelease::~ChunkRelease() {
    finish();
}

void ChunkRelease::release(std::vector<std::int64_t> indexes) {
    if (indexes.empty())
        return;
    std::unique_lock lock(mutex_);
    if (depth_ > 1) {
        queued_.insert(queued_.end(), indexes.begin(), indexes.end());
        // A worker for each chunk waiting, up to the depth.
        try {
            // With a depth of 4, two chunks queued and one busy, there are to be three workers.
            while (workers_.size() < std::min(depth_, queued_.size() + busy_))
                workers_.emplace_back([this] { _work(); });
        } catch (...) {
            // Out of threads: those that exist do the work; with none, this thread does.
        }
        if (!workers_.empty()) {
            changed_.notify_all();
            return;
        }
        indexes.assign(queued_.begin(), queued_.end());
        queued_.clear();
    }
    lock.unlock();
    for (const std::int64_t index : indexes) {
        delete_chunk_(index);
        if (!batched_)
            acknowledge_({index});
    }
    if (batched_)
        acknowledge_(indexes);
}

void ChunkRelease::finish() {
    std::vector<std::thread> workers;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return queued_.empty() && busy_ == 0; });
        finishing_ = true;
        changed_.notify_all();
        // The threads are joined outside the lock, because each needs the mutex to wake and leave
        // its loop.
        workers.swap(workers_);
    }
    for (std::thread& worker : workers)
        worker.join();
    std::lock_guard lock(mutex_);
    // Reset so that a later release() can start new workers that wait for chunks again.
    finishing_ = false;
}

void ChunkRelease::_work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return finishing_ || !queued_.empty(); });
        if (queued_.empty())
            return;  // finishing, with nothing left
        const std::int64_t index = queued_.front();
        queued_.pop_front();
        ++busy_;
        lock.unlock();
        delete_chunk_(index);
        lock.lock();
        // Still counted in busy_ here, so finish() cannot return between a delete and its
        // acknowledgement.
        _deleted(index, lock);
        --busy_;
        changed_.notify_all();
    }
}

void ChunkRelease::_deleted(std::int64_t index, std::unique_lock<std::mutex>& lock) {
    if (!batched_) {
        lock.unlock();
        acknowledge_({index});
        lock.lock();
        return;
    }
    deleted_.push_back(index);
    // One thread posts at a time; what ends meanwhile waits for its next post.
    if (acknowledging_)
        return;
    acknowledging_ = true;
    // If 6 and 7 are deleted while [5] is being posted, their threads leave them in deleted_ and
    // this loop posts them together next.
    while (!deleted_.empty()) {
        std::vector<std::int64_t> batch;
        batch.swap(deleted_);
        lock.unlock();
        acknowledge_(batch);
        lock.lock();
    }
    acknowledging_ = false;
}

}  // namespace velorin
