// SPDX-License-Identifier: Apache-2.0
#pragma once

// Several chunk requests of one transfer at once. Up to `depth` tasks run on worker threads that
// live as long as the pipeline, so each keeps its own relay connection from one request to the
// next. Tasks start in the order they were submitted, and their results are taken in that order,
// so the transfer's thread still sees its chunks one after another.
//
// A depth of 1 starts no thread: each task runs on the taking thread when it is taken, which is
// exactly one request at a time, in the order the transfer would make them without a pipeline.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "velorin/common/encoding.hpp"

namespace velorin {

class ChunkPipeline {
  public:
    // A task gives the bytes it fetched, or the buffer it sent, back to the taker.
    using Task = std::function<Bytes()>;

    explicit ChunkPipeline(std::size_t depth);
    // Stops: see stop().
    ~ChunkPipeline();
    ChunkPipeline(const ChunkPipeline&) = delete;
    ChunkPipeline& operator=(const ChunkPipeline&) = delete;

    std::size_t depth() const { return depth_; }
    // Submitted and not yet taken.
    std::size_t pending() const;
    bool full() const { return pending() >= depth_; }

    // Queues `task` behind the others; throws std::logic_error when the pipeline is full, and
    // std::runtime_error when it has no worker and none can be started.
    void submit(Task task);
    // Waits up to `seconds` for the oldest pending task to end; true when take() will not wait
    // for it (it ended, or a depth of 1 runs it on the taking thread).
    bool wait_ready(double seconds);
    // The oldest pending task's result, once it has ended; its failure is rethrown. After a task
    // has failed, no task that had not started yet is started: taking one of those rethrows the
    // first failure.
    Bytes take();

    // True once stop() began: a task that may wait long (for a chunk to arrive) gives up.
    bool stopping() const;
    // Drops the tasks that have not started and waits for the running ones to end, so that
    // nothing a task does can happen after this returns.
    void stop();
    // After stop(): drops every result not taken, so that the pipeline takes tasks again.
    void restart();

  private:
    enum class State { queued, running, done };
    struct Slot {
        Task task;
        State state = State::queued;
        Bytes result;
        std::exception_ptr failure;
    };

    void _work();
    // Under mutex_.
    Slot* _first_queued();
    std::size_t _queued_count() const;

    const std::size_t depth_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable slot_done_;
    std::list<Slot> slots_;  // pending, oldest first; a list, so a running slot stays put
    std::exception_ptr first_failure_;
    bool stopping_ = false;
    std::size_t idle_workers_ = 0;
    std::vector<std::thread> workers_;
};

// Jobs run one after another, in the order they were posted, on a thread of their own (started
// by the first post): work that must keep its order but need not hold up the poster.
class SerialWorker {
  public:
    SerialWorker() = default;
    // Finishes: see finish().
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // `job` must not throw. When no thread can be started, the job runs on the caller's thread
    // instead (after the jobs before it, which have all run then): order is kept either way.
    void post(std::function<void()> job);
    // Returns once every job posted so far has run.
    void finish();

  private:
    void _work();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<std::function<void()>> jobs_;
    bool finishing_ = false;
    std::thread thread_;
};

}  // namespace velorin
