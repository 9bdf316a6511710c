// SPDX-License-Identifier: Apache-2.0
// The chunk pipeline: tasks at once on its workers, results in submission order, the first
// failure stopping what has not started, and a stop that waits for what runs; and the serial
// worker beside it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velorin/session/chunk_pipeline.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;

Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A count that tasks raise and wait on, so that a test can hold tasks until others run.
class Gate {
  public:
    void arrive() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool wait_for(int count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(ChunkPipeline, RunsDepthTasksAtOnceAndGivesResultsInSubmissionOrder) {
    constexpr int depth = 4;
    ChunkPipeline pipeline(depth);
    Gate running;
    for (int i = 0; i < depth; ++i) {
        pipeline.submit([&running, i] {
            running.arrive();
            // Each task waits for all of them to run, so they can only end if they run at once;
            // the later ones end first.
            if (!running.wait_for(depth))
                throw std::runtime_error("the tasks did not run at once");
            std::this_thread::sleep_for(std::chrono::milliseconds(10 * (depth - i)));
            return bytes_of("chunk " + std::to_string(i));
        });
    }
    EXPECT_TRUE(pipeline.full());
    EXPECT_THROW(pipeline.submit([] { return Bytes(); }), std::logic_error);
    for (int i = 0; i < depth; ++i)
        EXPECT_EQ(pipeline.take(), bytes_of("chunk " + std::to_string(i)));
    EXPECT_EQ(pipeline.pending(), 0u);
}

TEST(ChunkPipeline, DepthOneRunsEachTaskOnTheTakingThreadWhenTaken) {
    ChunkPipeline pipeline(1);
    std::atomic<bool> ran{false};
    std::thread::id ran_on;
    pipeline.submit([&] {
        ran = true;
        ran_on = std::this_thread::get_id();
        return bytes_of("only");
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ran) << "ran before it was taken";
    EXPECT_EQ(pipeline.take(), bytes_of("only"));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Task 1 fails while task 0 still runs: task 0's result still comes back, task 1's failure
// follows in its turn, and task 2, queued behind it, never starts.
TEST(ChunkPipeline, TheFirstFailureStopsWhatHasNotStartedAndComesBackInItsTurn) {
    ChunkPipeline pipeline(2);
    Gate failed;
    std::atomic<bool> release{false};
    std::atomic<bool> third_started{false};
    pipeline.submit([&] {
        while (!release)
            std::this_thread::sleep_for(1ms);
        return bytes_of("first");
    });
    pipeline.submit([&]() -> Bytes {
        failed.arrive();
        throw std::runtime_error("second failed");
    });
    ASSERT_TRUE(failed.wait_for(1));
    std::this_thread::sleep_for(20ms);  // the failure is recorded by now
    EXPECT_THROW(pipeline.submit([] { return Bytes(); }), std::logic_error) << "still full";
    release = true;
    EXPECT_EQ(pipeline.take(), bytes_of("first"));
    pipeline.submit([&] {
        third_started = true;
        return bytes_of("third");
    });
    try {
        pipeline.take();
        ADD_FAILURE() << "the failure did not come back";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "second failed");
    }
    EXPECT_THROW(pipeline.take(), std::runtime_error);
    EXPECT_FALSE(third_started);
}

TEST(ChunkPipeline, StopAsksRunningTasksToGiveUpAndWaitsForThem) {
    ChunkPipeline pipeline(2);
    Gate started;
    std::atomic<int> ended{0};
    for (int i = 0; i < 2; ++i) {
        pipeline.submit([&] {
            started.arrive();
            while (!pipeline.stopping())
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(20ms);
            ++ended;
            return Bytes();
        });
    }
    ASSERT_TRUE(started.wait_for(2));
    pipeline.stop();
    EXPECT_EQ(ended, 2);
}

TEST(SerialWorker, RunsJobsInTheirOrderOffThePostingThreadAndFinishWaitsForThem) {
    SerialWorker worker;
    std::mutex mutex;
    std::vector<int> ran;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 50; ++i) {
        worker.post([&, i] {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::lock_guard lock(mutex);
            ran.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    worker.finish();
    std::vector<int> in_order(50);
    for (int i = 0; i < 50; ++i)
        in_order[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(ran, in_order);
    for (const std::thread::id thread : threads)
        EXPECT_NE(thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace velorin
