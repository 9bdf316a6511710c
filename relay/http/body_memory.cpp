// SPDX-License-Identifier: Apache-2.0
#include "relay/http/body_memory.hpp"

#include <algorithm>
#include <vector>

namespace velorin::relay::http {

std::unique_ptr<BodyMemory::Share> BodyMemory::start(std::function<void()> shed) {
    std::lock_guard lock(mutex_);
    // New entries go to the back, which keeps the list oldest first. A list iterator stays valid
    // while other entries come and go, so the Share can hold on to its own.
    reading_.push_back(Share::Entry{0, std::move(shed), false});
    return std::unique_ptr<Share>(new Share(*this, std::prev(reading_.end())));
}

std::uint64_t BodyMemory::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

BodyMemory::Share::~Share() {
    std::lock_guard lock(owner_.mutex_);
    owner_.in_use_ -= entry_->held;
    (entry_->is_shed ? owner_.shed_ : owner_.reading_).erase(entry_);
}

bool BodyMemory::Share::grow(std::uint64_t bytes) {
    std::vector<std::function<void()>> cuts;
    bool kept = true;
    {
        std::lock_guard lock(owner_.mutex_);
        if (entry_->is_shed) {
            return false;
        }
        // With a limit of 100, an oldest body holding 60 and this one holding 30, growing by 20
        // sheds the oldest, and 50 are then in use. The loop ends at the latest when it reaches
        // this body's own entry.
        while (owner_.in_use_ + bytes > owner_.limit_ && !owner_.reading_.empty()) {
            const auto oldest = owner_.reading_.begin();
            owner_.in_use_ -= oldest->held;
            oldest->held = 0;
            oldest->is_shed = true;
            // Splicing moves the node itself, so the iterator in its Share stays valid.
            owner_.shed_.splice(owner_.shed_.end(), owner_.reading_, oldest);
            if (oldest == entry_) {
                kept = false;
                break;
            }
            cuts.push_back(oldest->shed);
        }
        if (kept) {
            entry_->held += bytes;
            owner_.in_use_ += bytes;
        }
    }
    // Called on copies after unlocking: a callback that came back into this class would otherwise
    // block on the mutex.
    for (const auto& cut : cuts) {
        cut();
    }
    return kept;
}

void BodyMemory::Share::give_back(std::uint64_t bytes) {
    std::lock_guard lock(owner_.mutex_);
    // A shed entry holds 0, so returning its bytes again changes nothing and the total cannot
    // wrap.
    const std::uint64_t returned = std::min(bytes, entry_->held);
    entry_->held -= returned;
    owner_.in_use_ -= returned;
}

}  // namespace velorin::relay::http
