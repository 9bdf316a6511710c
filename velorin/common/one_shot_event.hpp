// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velorin {

// A flag that is set once and never cleared; threads may wait for it with a time-out.
class OneShotEvent {
  public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        condition_.notify_all();
    }

    bool is_set() const {
        std::lock_guard lock(mutex_);
        return set_;
    }

    // True when the flag is set, at once or within `seconds`.
    bool wait_for(double seconds) const {
        std::unique_lock lock(mutex_);
        return condition_.wait_for(lock, std::chrono::duration<double>(seconds),
                                   [this] { return set_; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable condition_;
    bool set_ = false;
};

}  // namespace velorin
