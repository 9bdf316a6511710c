// SPDX-License-Identifier: Apache-2.0
// The relay window of a receiver that acknowledges in batches: the fixed window until the link is
// measured, about twice the path's bytes in flight once it is, within the floor and the ceiling.

#include <gtest/gtest.h>

#include <cstdint>

#include "velorin/session/relay_window.hpp"

namespace velorin {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

// Chunks of 1 MiB acknowledged `round_trip` seconds after their upload, `per_second` of them a
// second, for `seconds`.
void steady_link(RelayWindow& window, double round_trip, int per_second, double seconds) {
    std::int64_t index = 0;
    for (double at = 0.0; at < seconds; at += 1.0 / per_second, ++index) {
        window.uploaded(index, MIB, at);
        window.acknowledged(index, at + round_trip);
    }
}

TEST(RelayWindow, FollowsTheMeasuredPathWithinItsBounds) {
    struct Case {
        const char* name;
        double round_trip;
        int per_second;
        std::uint64_t ceiling;
        std::uint64_t expected_mib;  // about
    };
    const Case cases[] = {
        // 100 MiB/s for 0.5 s: 50 MiB in flight, twice that as the window.
        {"long fat link", 0.5, 100, 512 * MIB, 100},
        // A short or slow path needs less than the fixed window, which stays.
        {"short link", 0.05, 100, 512 * MIB, 32},
        {"slow link", 0.5, 10, 512 * MIB, 32},
        {"ceiling", 2.0, 100, 128 * MIB, 128},
        // A relay that tells no quota keeps the fixed window.
        {"no ceiling told", 0.5, 100, 0, 32},
    };
    for (const Case& c : cases) {
        RelayWindow window(32 * MIB, c.ceiling);
        EXPECT_EQ(window.bytes(), 32 * MIB) << c.name << ": nothing measured yet";
        steady_link(window, c.round_trip, c.per_second, 5.0);
        const double got = static_cast<double>(window.bytes()) / MIB;
        EXPECT_NEAR(got, static_cast<double>(c.expected_mib), c.expected_mib * 0.1) << c.name;
        EXPECT_EQ(window.chunks(MIB), window.bytes() / MIB) << c.name;
    }
}

TEST(RelayWindow, AcknowledgementsOfUnknownChunksAndRepeatsChangeNothing) {
    RelayWindow window(4 * MIB, 512 * MIB);
    window.acknowledged(3, 1.0);
    window.uploaded(0, MIB, 0.0);
    window.uploaded(0, MIB, 5.0);  // the first upload time counts
    window.acknowledged(0, 0.001);
    window.acknowledged(0, 0.002);
    EXPECT_EQ(window.bytes(), 4 * MIB);
    EXPECT_EQ(RelayWindow(0, 0).chunks(MIB), 1u);
}

}  // namespace
}  // namespace velorin
