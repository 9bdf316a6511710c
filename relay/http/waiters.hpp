// SPDX-License-Identifier: Apache-2.0
#pragma once

// Answers that wait for something to happen: a request that found nothing yet names a key and a
// deadline, its connection waits on its own loop's timer (no thread is held), and whoever
// changes what the key names wakes it. Any thread may wake a key: a handler that stored a
// message, or a store shared with other relays when it hears of a change made elsewhere.
//
// Waiting is per asker: a notice names who made the change, and a waiter that asked on behalf of
// that same client is not woken by it (a poll never sees its own client's messages), so a
// crowd of such waiters costs one step per notice, not one per waiter.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velorin::relay::http {

class Waiters {
  public:
    struct Waiter {
        std::function<void()> wake;  // called once per notice, from the notifying thread
        std::atomic<bool> woken{false};
    };

    // Registered until the returned handle is dropped. `asker` names the client the waiter
    // waits for; "" waits for every change.
    std::shared_ptr<Waiter> subscribe(const std::string& key, const std::string& asker,
                                      std::function<void()> wake);

    // Wakes every waiter on `key` except those whose asker is `changed_by` (when not empty).
    void notify(const std::string& key, const std::string& changed_by = std::string());
    // Wakes every waiter on every key.
    void notify_all();

  private:
    using Group = std::unordered_map<Waiter*, std::weak_ptr<Waiter>>;
    void _forget(const std::string& key, const std::string& asker, Waiter* waiter);

    std::mutex mutex_;
    std::unordered_map<std::string, std::map<std::string, Group>> waiting_;  // key, asker
};

// The answer a handler gives meanwhile: ask again once `key` changes (by a client other than
// `asker`) or at `deadline`, then send what the handler says.
struct Hold {
    Waiters* waiters = nullptr;
    std::string key;
    std::string asker;
    std::chrono::steady_clock::time_point deadline;
};

}  // namespace velorin::relay::http
