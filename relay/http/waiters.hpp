// SPDX-License-Identifier: Apache-2.0
#pragma once

// Answers that wait for something to happen: a request that found nothing yet names a key and a
// deadline, its connection waits on its own loop's timer (no thread is held), and whoever
// changes what the key names wakes it. Any thread may wake a key: a handler that stored a
// message, or a store shared with other relays when it hears of a change made elsewhere.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velorin::relay::http {

class Waiters {
  public:
    struct Waiter {
        std::function<void()> wake;  // called once per notice, from the notifying thread
        std::atomic<bool> woken{false};
    };

    // Registered until the returned handle is dropped.
    std::shared_ptr<Waiter> subscribe(const std::string& key, std::function<void()> wake);

    // Wakes every waiter on `key`; a key nobody waits on costs one lookup.
    void notify(const std::string& key);

  private:
    void _forget(const std::string& key);

    std::mutex mutex_;
    std::multimap<std::string, std::weak_ptr<Waiter>> waiting_;
};

// The answer a handler gives meanwhile: ask again once `key` changes or at `deadline`, then
// send what the handler says.
struct Hold {
    Waiters* waiters = nullptr;
    std::string key;
    std::chrono::steady_clock::time_point deadline;
};

}  // namespace velorin::relay::http
