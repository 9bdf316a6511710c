// SPDX-License-Identifier: Apache-2.0
#include "relay/http/waiters.hpp"

#include <vector>

namespace velorin::relay::http {

std::shared_ptr<Waiters::Waiter> Waiters::subscribe(const std::string& key,
                                                    std::function<void()> wake) {
    auto* waiter = new Waiter;
    waiter->wake = std::move(wake);
    // The deleter takes the entry out again, so the table never outgrows the waits under way.
    std::shared_ptr<Waiter> handle(waiter, [this, key](Waiter* done) {
        _forget(key);
        delete done;
    });
    const std::lock_guard lock(mutex_);
    waiting_.emplace(key, handle);
    return handle;
}

void Waiters::notify(const std::string& key) {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
        const std::lock_guard lock(mutex_);
        const auto [first, last] = waiting_.equal_range(key);
        for (auto it = first; it != last; ++it) {
            if (auto waiter = it->second.lock()) {
                woken.push_back(std::move(waiter));
            }
        }
    }
    for (const auto& waiter : woken) {
        waiter->woken = true;
        waiter->wake();
    }
}

// The ending waiter's own entry has expired by now; any expired entry of the key will do, as
// every one of them has a deleter on its way to take one out.
void Waiters::_forget(const std::string& key) {
    const std::lock_guard lock(mutex_);
    const auto [first, last] = waiting_.equal_range(key);
    for (auto it = first; it != last; ++it) {
        if (it->second.expired()) {
            waiting_.erase(it);
            return;
        }
    }
}

}  // namespace velorin::relay::http
