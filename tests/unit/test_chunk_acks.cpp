// SPDX-License-Identifier: Apache-2.0
// Acknowledgements of stored chunks: the ranges of a batched acknowledgement, written and read
// back (and what a hostile peer may put in them), and the release of chunks: every one deleted
// and then acknowledged once, several deletes at once, one by one or in batches.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "velorin/session/chunk_acks.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using Indexes = std::vector<std::int64_t>;

TEST(ChunkAckRanges, RunsOfIndexesBecomeRangesAndReadBack) {
    struct Case {
        Indexes indexes;
        nlohmann::json ranges;
    };
    const Case cases[] = {
        {{}, nlohmann::json::array()},
        {{7}, {{7, 7}}},
        {{3, 1, 2, 2, 0}, {{0, 3}}},
        {{9, 0, 1, 5, 6, 7, 12}, {{0, 1}, {5, 7}, {9, 9}, {12, 12}}},
    };
    for (const Case& c : cases) {
        const nlohmann::json ranges = chunk_ack_ranges(c.indexes);
        EXPECT_EQ(ranges, c.ranges);
        Indexes sorted = c.indexes;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        EXPECT_EQ(read_chunk_ack_ranges(ranges, 100), sorted) << ranges.dump();
    }
}

TEST(ChunkAckRanges, MalformedOrOverlongRangesAreRefusedWhole) {
    const nlohmann::json refused[] = {
        nlohmann::json::object(),
        {{"0", 1}},
        nlohmann::json::array({nlohmann::json::array({1})}),
        nlohmann::json::array({nlohmann::json::array({1, 2, 3})}),
        nlohmann::json::array({nlohmann::json::array({2, 1})}),
        nlohmann::json::array({nlohmann::json::array({-1, 3})}),
        nlohmann::json::array({nlohmann::json::array({0.5, 3})}),
        nlohmann::json::array({nlohmann::json::array({"1", "3"})}),
        nlohmann::json::array({{0, 1}, {5, "x"}}),
        // More chunks than one message may name, at once or over several ranges, and one far
        // beyond any file (a range must not make the reader count to it).
        nlohmann::json::array({{0, 100}}),
        nlohmann::json::array({{0, 59}, {100, 140}}),
        nlohmann::json::array({{0, 9'000'000'000'000'000'000}}),
    };
    for (const nlohmann::json& ranges : refused)
        EXPECT_EQ(read_chunk_ack_ranges(ranges, 100), std::nullopt) << ranges.dump();
    EXPECT_EQ(read_chunk_ack_ranges(nlohmann::json::array({{0, 99}}), 100)->size(), 100u);
}

// What a release did, in the order it happened.
class Journal {
  public:
    // Slow enough that the deletes of a batch overlap.
    void deleted(std::int64_t index) {
        {
            std::lock_guard lock(mutex_);
            ++running_;
            most_at_once_ = std::max(most_at_once_, running_);
        }
        std::this_thread::sleep_for(20ms);
        std::lock_guard lock(mutex_);
        --running_;
        deleted_.push_back(index);
    }
    // A post takes about a round trip; the deletes that end meanwhile wait for the next.
    void acknowledged(const Indexes& indexes) {
        std::this_thread::sleep_for(25ms);
        std::lock_guard lock(mutex_);
        for (const std::int64_t index : indexes) {
            // Its own delete came first.
            EXPECT_NE(std::find(deleted_.begin(), deleted_.end(), index), deleted_.end()) << index;
            acknowledged_.push_back(index);
        }
        ++messages_;
    }
    Indexes acknowledged_sorted() {
        std::lock_guard lock(mutex_);
        Indexes sorted = acknowledged_;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    std::size_t messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    Indexes deleted() {
        std::lock_guard lock(mutex_);
        return deleted_;
    }
    Indexes acknowledged_in_order() {
        std::lock_guard lock(mutex_);
        return acknowledged_;
    }
    std::size_t most_at_once() {
        std::lock_guard lock(mutex_);
        return most_at_once_;
    }

  private:
    std::mutex mutex_;
    Indexes deleted_;
    Indexes acknowledged_;
    std::size_t messages_ = 0;
    std::size_t running_ = 0;
    std::size_t most_at_once_ = 0;
};

TEST(ChunkRelease, EveryChunkIsDeletedThenAcknowledgedOnceOneByOneOrInBatches) {
    struct Case {
        const char* name;
        std::size_t depth;
        bool batched;
    };
    for (const Case c :
         {Case{"one at a time, one by one", 1, false}, Case{"one at a time, batched", 1, true},
          Case{"several at once, one by one", 6, false},
          Case{"several at once, batched", 6, true}}) {
        SCOPED_TRACE(c.name);
        Journal journal;
        Indexes all(40);
        std::iota(all.begin(), all.end(), 0);
        {
            ChunkRelease release(
                c.depth, c.batched, [&](std::int64_t index) { journal.deleted(index); },
                [&](const Indexes& indexes) { journal.acknowledged(indexes); });
            for (std::size_t first = 0; first < all.size(); first += 8)
                release.release(Indexes(all.begin() + static_cast<std::ptrdiff_t>(first),
                                        all.begin() + static_cast<std::ptrdiff_t>(first + 8)));
            release.finish();
            EXPECT_EQ(journal.acknowledged_sorted(), all);
            // Usable again after a finish.
            release.release({40});
        }
        all.push_back(40);
        EXPECT_EQ(journal.acknowledged_sorted(), all);
        if (c.depth == 1) {
            // On the releasing thread, exactly in turn.
            EXPECT_EQ(journal.most_at_once(), 1u);
            EXPECT_EQ(journal.deleted(), all);
            EXPECT_EQ(journal.acknowledged_in_order(), all);
        } else {
            EXPECT_GE(journal.most_at_once(), 2u);
            EXPECT_LE(journal.most_at_once(), c.depth);
        }
        if (c.batched) {
            EXPECT_LT(journal.messages(), all.size());
        } else {
            EXPECT_EQ(journal.messages(), all.size());
        }
    }
}

}  // namespace
}  // namespace velorin
