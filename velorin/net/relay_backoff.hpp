// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>

namespace velorin {

// The pauses between tries of a relay request while the relay is unavailable (its transient
// failures: busy, store unavailable, connection refused). They double from `first_delay` up to
// `max_delay`, never shorter than the relay's `Retry-After` nor longer than `max_delay`, and the
// last one ends when `bound` seconds have passed since the first failure, so that the final try
// comes at the bound.
class RelayBackoff {
  public:
    RelayBackoff(double first_delay, double max_delay, double bound);

    // The pause after a transient failure at `now` (monotonic seconds), or nothing once the bound
    // since the first of them has passed.
    std::optional<double> next(double now, double retry_after = 0.0);
    // The seconds from the first transient failure to `now` (0 before any).
    double waited(double now) const;
    // A try got through: the next failure starts a new outage.
    void reset();

  private:
    double first_delay_;
    double max_delay_;
    double bound_;
    std::optional<double> started_at_;
    double delay_ = 0.0;
};

}  // namespace velorin
