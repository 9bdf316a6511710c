// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <optional>

#include "velorin/net/relay_backoff.hpp"

namespace velorin {
namespace {

// One outage: pauses double up to the cap, a `Retry-After` lengthens a pause but never past the
// cap, the last pause ends at the bound, and after it nothing more is tried.
TEST(RelayBackoff, PausesDoubleUpToTheCapAndEndAtTheBound) {
    RelayBackoff backoff(0.5, 4.0, 20.0);
    const struct {
        double now;
        double retry_after;
        std::optional<double> pause;
    } steps[] = {
        {100.0, 0.0, 0.5},          {100.5, 0.0, 1.0}, {101.5, 3.0, 3.0},  // Retry-After beyond 2
        {104.5, 60.0, 4.0},                                                // capped
        {108.5, 0.0, 4.0},          {112.5, 1.0, 4.0}, {116.5, 0.0, 3.5},  // up to the bound
        {120.0, 0.0, std::nullopt},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(backoff.next(step.now, step.retry_after), step.pause) << "at " << step.now;
    }
    EXPECT_DOUBLE_EQ(backoff.waited(120.0), 20.0);

    // A try that got through ends the outage: the next one starts from the first pause.
    backoff.reset();
    EXPECT_EQ(backoff.next(500.0), 0.5);
    EXPECT_DOUBLE_EQ(backoff.waited(503.0), 3.0);
}

}  // namespace
}  // namespace velorin
