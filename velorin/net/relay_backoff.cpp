// SPDX-License-Identifier: Apache-2.0
#include "velorin/net/relay_backoff.hpp"

#include <algorithm>

namespace velorin {

// Turns the caller's clock readings into retry pauses: next stamps the first failure and doubles
// delay_ on later ones, and reset clears only the stamp, which makes next start over.
RelayBackoff::RelayBackoff(double first_delay, double max_delay, double bound)
    : first_delay_(std::max(first_delay, 0.0)),
      max_delay_(std::max(max_delay, first_delay_)),
      bound_(bound) {}

std::optional<double> RelayBackoff::next(double now, double retry_after) {
    if (!started_at_) {
        started_at_ = now;
        delay_ = first_delay_;
    } else {
        delay_ = std::min(delay_ * 2.0, max_delay_);
    }
    const double left = *started_at_ + bound_ - now;
    if (left <= 0.0)
        return std::nullopt;
    // With first 1, max 10 and bound 30, failures at 0, 1 and 3 give 1, 2 and 4.
    return std::min({std::max(delay_, std::min(retry_after, max_delay_)), max_delay_, left});
}

double RelayBackoff::waited(double now) const {
    return started_at_ ? now - *started_at_ : 0.0;
}

void RelayBackoff::reset() {
    started_at_.reset();
}

}  // namespace velorin
