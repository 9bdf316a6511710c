// SPDX-License-Identifier: Apache-2.0
#include "relay/http/waiters.hpp"

#include <vector>

namespace velorin::relay::http {
namespace {

using Woken = std::vector<std::shared_ptr<Waiters::Waiter>>;

// Keeps a table of waiters by key and asker and wakes them on a notice. The table holds weak
// pointers, so dropping the handle from subscribe() ends a wait. A notice gathers strong handles
// under the lock, releases it and then calls each waiter.
template <typename Group>
void take_live(const Group& group, Woken& woken) {
    for (const auto& [raw, weak] : group) {
        // Null when the last handle is gone but its deleter has yet to reach _forget().
        if (auto waiter = weak.lock()) {
            woken.push_back(std::move(waiter));
        }
    }
}

// Outside the table's lock: a wake may drop the last handle, whose deleter takes the lock.
void wake_each(const Woken& woken) {
    for (const auto& waiter : woken) {
        // Set before the call, so that the callback already sees it.
        waiter->woken = true;
        waiter->wake();
    }
}

}  // namespace

std::shared_ptr<Waiters::Waiter> Waiters::subscribe(const std::string& key,
                                                    const std::string& asker,
                                                    std::function<void()> wake) {
    auto* waiter = new Waiter;
    waiter->wake = std::move(wake);
    // The deleter takes the entry out again, so the table never outgrows the waits under way.
    std::shared_ptr<Waiter> handle(waiter, [this, key, asker](Waiter* done) {
        // The entry goes before the memory: a freed address could be given to a new Waiter, whose
        // entry would then be erased instead. The captured `this` means the table must outlive its
        // handles.
        _forget(key, asker, done);
        delete done;
    });
    const std::lock_guard lock(mutex_);
    waiting_[key][asker].emplace(waiter, handle);
    return handle;
}

void Waiters::notify(const std::string& key, const std::string& changed_by) {
    // Declared outside the locked block, since destroying a last handle under the lock would
    // deadlock in _forget().
    Woken woken;
    {
        const std::lock_guard lock(mutex_);
        const auto found = waiting_.find(key);
        if (found == waiting_.end()) {
            return;
        }
        for (const auto& [asker, group] : found->second) {
            // An empty `changed_by` skips nobody, not even waiters with an empty asker.
            if (!changed_by.empty() && asker == changed_by) {
                continue;
            }
            take_live(group, woken);
        }
    }
    wake_each(woken);
}

void Waiters::notify_all() {
    Woken woken;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& [key, askers] : waiting_) {
            for (const auto& [asker, group] : askers) {
                take_live(group, woken);
            }
        }
    }
    wake_each(woken);
}

void Waiters::_forget(const std::string& key, const std::string& asker, Waiter* waiter) {
    const std::lock_guard lock(mutex_);
    const auto found = waiting_.find(key);
    if (found == waiting_.end()) {
        return;
    }
    const auto group = found->second.find(asker);
    if (group == found->second.end()) {
        return;
    }
    group->second.erase(waiter);
    // Empty groups and keys go too, the inner one first because it lives inside the outer.
    if (group->second.empty()) {
        found->second.erase(group);
        if (found->second.empty()) {
            waiting_.erase(found);
        }
    }
}

}  // namespace velorin::relay::http
