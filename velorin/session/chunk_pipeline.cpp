// SPDX-License-Identifier: Apache-2.0
#include "velorin/session/chunk_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

namespace velorin {

// Runs queued tasks on worker threads and hands their results back in submission order; a second
// class runs posted jobs one by one on a single thread. A slot goes from queued to running to
// done: submit() appends it, _work() claims the oldest queued one and runs it with the mutex
// released, and take() waits for the front slot and removes it. The mutex guards the slots, the
// first failure and the stop flag. At a depth above 1, a failed task keeps queued slots from
// starting, and only restart() lifts that.
ChunkPipeline::ChunkPipeline(std::size_t depth) : depth_(std::max<std::size_t>(depth, 1)) {}

ChunkPipeline::~ChunkPipeline() {
    stop();
}

std::size_t ChunkPipeline::pending() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

bool ChunkPipeline::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void ChunkPipeline::submit(Task task) {
    std::lock_guard lock(mutex_);
    // Finished slots count until they are taken, so depth_ limits the untaken results held as well
    // as the running tasks.
    if (stopping_ || slots_.size() >= depth_)
        throw std::logic_error("chunk pipeline cannot take another task");
    slots_.emplace_back().task = std::move(task);
    if (depth_ == 1)
        return;
    // A worker is started only when no idle one is left to take the task, so a pipeline never
    // has more threads than tasks it was given at once.
    if (_queued_count() > idle_workers_ && workers_.size() < depth_) {
        // A worker that was notified but is not awake yet still counts as idle, and its task as
        // queued, so the two cancel out. With one idle worker and two queued tasks, 2 > 1 starts
        // another thread.
        try {
            workers_.emplace_back([this] { _work(); });
        } catch (const std::exception& error) {
            // Without any worker the task would never run; with one, it runs in its turn.
            if (workers_.empty()) {
                // The mutex has been held since the append, so the back slot is still this task.
                slots_.pop_back();
                throw std::runtime_error(std::string("Could not start a thread for it: ") +
                                         error.what());
            }
        }
    }
    work_ready_.notify_one();
}

bool ChunkPipeline::wait_ready(double seconds) {
    std::unique_lock lock(mutex_);
    if (depth_ == 1 || slots_.empty())
        return true;
    const Slot& oldest = slots_.front();
    // A queued slot that will no longer start counts as ready too, because take() throws for it at
    // once. Zero or negative seconds make this a poll.
    return slot_done_.wait_for(lock, std::chrono::duration<double>(std::max(seconds, 0.0)), [&] {
        return oldest.state == State::done ||
               (oldest.state == State::queued && (first_failure_ || stopping_));
    });
}

Bytes ChunkPipeline::take() {
    std::unique_lock lock(mutex_);
    if (slots_.empty())
        throw std::logic_error("chunk pipeline has no task to take");
    if (depth_ == 1) {
        Task task = std::move(slots_.front().task);
        // Removed before it runs: a task that throws here leaves no slot behind and does not set
        // first_failure_, so the next one can still run.
        slots_.pop_front();
        lock.unlock();
        return task();
    }
    Slot& oldest = slots_.front();
    slot_done_.wait(lock, [&] {
        return oldest.state == State::done ||
               (oldest.state == State::queued && (first_failure_ || stopping_));
    });
    if (oldest.state == State::queued) {
        if (!first_failure_)
            throw std::logic_error("chunk pipeline was stopped");
        // The slot stays in the list, so further calls rethrow the same failure until restart().
        std::rethrow_exception(first_failure_);
    }
    Slot taken = std::move(oldest);
    slots_.pop_front();
    lock.unlock();
    if (taken.failure)
        std::rethrow_exception(taken.failure);
    return std::move(taken.result);
}

void ChunkPipeline::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        slots_.remove_if([](const Slot& slot) { return slot.state == State::queued; });
        // Joined below without the mutex, which a running task's worker needs to record its
        // result. Running slots stay in the list because that worker still writes to them.
        workers.swap(workers_);
    }
    work_ready_.notify_all();
    slot_done_.notify_all();
    for (std::thread& worker : workers)
        worker.join();
}

void ChunkPipeline::restart() {
    stop();
    std::lock_guard lock(mutex_);
    slots_.clear();
    first_failure_ = nullptr;
    stopping_ = false;
}

void ChunkPipeline::_work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_workers_;
        // After a first failure workers sleep here even with tasks queued, until stop() ends them.
        work_ready_.wait(lock,
                         [this] { return stopping_ || (!first_failure_ && _first_queued()); });
        --idle_workers_;
        if (stopping_)
            return;
        // The reference stays valid while the mutex is released: take() removes only done slots
        // and stop() only queued ones.
        Slot& slot = *_first_queued();
        slot.state = State::running;
        Task task = std::move(slot.task);
        lock.unlock();
        Bytes result;
        std::exception_ptr failure;
        try {
            result = task();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        slot.result = std::move(result);
        slot.failure = failure;
        slot.state = State::done;
        if (failure && !first_failure_)
            first_failure_ = failure;
        slot_done_.notify_all();
    }
}

ChunkPipeline::Slot* ChunkPipeline::_first_queued() {
    for (Slot& slot : slots_) {
        if (slot.state == State::queued)
            return &slot;
    }
    return nullptr;
}

std::size_t ChunkPipeline::_queued_count() const {
    return static_cast<std::size_t>(
        std::count_if(slots_.begin(), slots_.end(),
                      [](const Slot& slot) { return slot.state == State::queued; }));
}

SerialWorker::~SerialWorker() {
    finish();
}

void SerialWorker::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (thread_.joinable()) {
            jobs_.push_back(std::move(job));
            changed_.notify_all();
            return;
        }
        // No thread: every job posted before has run, so this one may run here in its turn.
        try {
            // An earlier finish() leaves this true. The new worker would then exit at the first
            // empty list while thread_ stayed joinable, and later jobs would wait with nothing to
            // run them.
            finishing_ = false;
            thread_ = std::thread([this] { _work(); });
            jobs_.push_back(std::move(job));
            changed_.notify_all();
            return;
        } catch (...) {
            // Out of threads (a process limit): below, on this thread.
        }
    }
    job();
}

void SerialWorker::finish() {
    std::thread thread;
    {
        std::unique_lock lock(mutex_);
        finishing_ = true;
        changed_.notify_all();
        thread.swap(thread_);
    }
    if (thread.joinable())
        thread.join();
}

void SerialWorker::_work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return finishing_ || !jobs_.empty(); });
        if (jobs_.empty())
            return;  // finishing, with nothing left
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace velorin
