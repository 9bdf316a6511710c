// SPDX-License-Identifier: Apache-2.0
#include "relay/rate_limiter.hpp"

#include <algorithm>

#include "relay/http/client_address.hpp"

namespace velorin::relay {

using http::client_address_key;

// Keeps a token bucket per client key in a map, with a list of the keys in order of use to choose
// whom to forget. allow() moves the client to the front, refills its bucket and takes a token,
// while has_room() only calculates the refill. Map and list change together under the mutex.
RateLimiter::RateLimiter(unsigned per_minute, std::size_t max_clients)
    : capacity_(per_minute), max_clients_(std::max<std::size_t>(max_clients, 1)) {}

double RateLimiter::_refilled(const Bucket& bucket, Clock::time_point now) const {
    const std::chrono::duration<double> waited = now - bucket.filled_at;
    // At 120 a minute, 5 seconds add 10 tokens, never beyond the capacity.
    return std::min(capacity_, bucket.tokens + waited.count() * capacity_ / 60.0);
}

bool RateLimiter::has_room(const std::string& client_address) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    const auto it = buckets_.find(client_address_key(client_address));
    return it == buckets_.end() || _refilled(it->second, now) >= 1.0;
}

bool RateLimiter::allow(const std::string& client_address) {
    std::string key = client_address_key(client_address);
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    auto it = buckets_.find(key);
    if (it == buckets_.end()) {
        if (buckets_.size() >= max_clients_) {
            // The constructor's minimum of one client means the list is not empty here.
            buckets_.erase(seen_.back());
            seen_.pop_back();
        }
        seen_.push_front(key);
        it = buckets_.emplace(std::move(key), Bucket{capacity_, now, seen_.begin()}).first;
    } else {
        seen_.splice(seen_.begin(), seen_, it->second.seen);
    }
    Bucket& bucket = it->second;
    bucket.tokens = _refilled(bucket, now);
    // Set on a refusal too; the fraction gained so far stays in `tokens`.
    bucket.filled_at = now;
    if (bucket.tokens < 1.0) {
        return false;
    }
    bucket.tokens -= 1.0;
    return true;
}

}  // namespace velorin::relay
