// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace velorin::cli {

// Hands events from session threads to the main thread, which alone prints and reacts.
class EventQueue {
  public:
    using Event = std::pair<std::string, nlohmann::json>;

    void push(std::string type, nlohmann::json payload) {
        {
            std::lock_guard lock(mutex_);
            events_.emplace_back(std::move(type), std::move(payload));
        }
        ready_.notify_one();
    }

    // The oldest event, or nothing when none arrives within `wait`.
    std::optional<Event> pop(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, wait, [this] { return !events_.empty(); })) {
            return std::nullopt;
        }
        Event event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Event> events_;
};

}  // namespace velorin::cli
