// SPDX-License-Identifier: Apache-2.0
#include "relay/rate_limiter.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace velorin::relay {
namespace {

std::string _client_key(const std::string& address) {
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(address, ec);
    if (ec || !parsed.is_v6() || parsed.to_v6().is_v4_mapped()) {
        return address;
    }
    auto bytes = parsed.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace

RateLimiter::RateLimiter(unsigned per_minute, std::size_t max_clients)
    : capacity_(per_minute), max_clients_(max_clients) {}

double RateLimiter::_refilled(const Bucket& bucket, Clock::time_point now) const {
    const std::chrono::duration<double> waited = now - bucket.filled_at;
    return std::min(capacity_, bucket.tokens + waited.count() * capacity_ / 60.0);
}

bool RateLimiter::has_room(const std::string& client_address) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    const auto it = buckets_.find(_client_key(client_address));
    return it == buckets_.end() || _refilled(it->second, now) >= 1.0;
}

bool RateLimiter::allow(const std::string& client_address) {
    const std::string key = _client_key(client_address);
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    auto it = buckets_.find(key);
    if (it == buckets_.end()) {
        if (buckets_.size() >= max_clients_) {
            // Clients whose buckets have refilled are no different from new ones.
            std::erase_if(buckets_, [&](const auto& item) {
                return _refilled(item.second, now) >= capacity_;
            });
            if (buckets_.size() >= max_clients_) {
                return false;
            }
        }
        it = buckets_.emplace(key, Bucket{capacity_, now}).first;
    }
    Bucket& bucket = it->second;
    bucket.tokens = _refilled(bucket, now);
    bucket.filled_at = now;
    if (bucket.tokens < 1.0) {
        return false;
    }
    bucket.tokens -= 1.0;
    return true;
}

}  // namespace velorin::relay
