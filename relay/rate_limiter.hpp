// SPDX-License-Identifier: Apache-2.0
#pragma once

// A token bucket per client address: `per_minute` requests at once, refilled evenly over a
// minute. IPv6 clients count by their /64 network, since one machine holds many addresses of it.
// The table of addresses is bounded: when it is full, the client seen least recently is
// forgotten to make room, so a flood of addresses never locks newcomers out (a forgotten client
// starts again with a full bucket, as one that waited a minute would).

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velorin::relay {

class RateLimiter {
  public:
    explicit RateLimiter(unsigned per_minute, std::size_t max_clients = 100'000);

    // Takes one request from the client's bucket; false when it is empty.
    bool allow(const std::string& client_address);
    // Whether the client's bucket holds a request, without taking it.
    bool has_room(const std::string& client_address);

  private:
    using Clock = std::chrono::steady_clock;
    struct Bucket {
        double tokens;
        Clock::time_point filled_at;
        std::list<std::string>::iterator seen;  // its place in `seen_`
    };
    double _refilled(const Bucket& bucket, Clock::time_point now) const;

    const double capacity_;
    const std::size_t max_clients_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
    std::list<std::string> seen_;  // keys, most recently seen first
};

}  // namespace velorin::relay
