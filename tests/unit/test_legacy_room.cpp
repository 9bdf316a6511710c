// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "relay/storage/storage.hpp"
#include "velorin/crypto/crypto.hpp"
#include "velorin/session/legacy_room.hpp"

namespace velorin {
namespace {

// Checks how much of a relay's session quota a file takes when it is sent in one piece, and when
// that is too much. legacy_upload_cost adds up the sealed chunks, legacy_room_failure compares the
// sum with the quota in RelayLimits and returns a message or an empty text, and relay_limits fills
// that struct from the relay's JSON.
constexpr std::uint64_t MiB = 1024 * 1024;

TEST(LegacyRoom, CostCountsEverySealedChunkAtLeastAtTheRelaysFloor) {
    // Each chunk costs its sealed size or the floor, whichever is larger. MiB + 1 makes a full
    // chunk plus a one-byte chunk, and the latter is raised to 512.
    const struct {
        std::uint64_t size;
        std::uint64_t floor;
        std::uint64_t cost;
    } cases[] = {
        {0, 512, 512},  // one empty chunk
        {0, 0, CHUNK_OVERHEAD},
        {100, 512, 512},
        {1000, 512, 1000 + CHUNK_OVERHEAD},
        {MiB, 512, MAX_SEALED_CHUNK},
        {MiB + 1, 512, MAX_SEALED_CHUNK + 512},
        {3 * MiB + 600, 0, 3 * MAX_SEALED_CHUNK + 600 + CHUNK_OVERHEAD},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(legacy_upload_cost(c.size, c.floor), c.cost) << c.size << " / " << c.floor;
    }
    // The relay's default session quota holds a 1 GiB file sent in one piece (1,024 chunks of
    // 1 MiB + 28 bytes are more than 1 GiB).
    EXPECT_GT(legacy_upload_cost(1024 * MiB, relay::CHUNK_BOOKKEEPING_BYTES), 1024 * MiB);
    EXPECT_LE(legacy_upload_cost(1024 * MiB, relay::CHUNK_BOOKKEEPING_BYTES),
              relay::DEFAULT_MAX_SESSION_CHUNK_BYTES);
}

TEST(LegacyRoom, AFileFailsOnlyPastAQuotaTheRelayTold) {
    const std::uint64_t size = 5 * MiB + 3;
    // Taken from the function itself, so the quota can sit exactly on the boundary: an equal quota
    // passes, one byte less fails.
    const std::uint64_t cost = legacy_upload_cost(size, 512);
    RelayLimits limits;
    EXPECT_EQ(legacy_room_failure("a.bin", size, limits), "");  // an older relay tells nothing
    limits.min_chunk_cost_bytes = 512;
    limits.max_session_chunk_bytes = cost;
    EXPECT_EQ(legacy_room_failure("a.bin", size, limits), "");
    limits.max_session_chunk_bytes = cost - 1;
    // Both amounts read 5.0 MiB because the cost is only 5 * 28 + 512 = 652 bytes above 5 MiB.
    EXPECT_EQ(legacy_room_failure("a.bin", size, limits),
              "a.bin is too large for this relay: the peer's app receives files only in one "
              "piece, which needs 5.0 MiB on the relay, and the relay keeps at most 5.0 MiB for "
              "a session. Send it to a peer with a newer app, or through a relay that allows "
              "more.");
}

TEST(RelayLimits, OnlyNonNegativeIntegersAreRead) {
    // A negative, textual or fractional value leaves only its own limit unset; the valid members
    // beside it are still read.
    const auto limits = relay_limits(nlohmann::json::parse(R"({"limits": {
        "max_connections": 19812, "session_chunk_bytes": 7, "max_chunk_bytes": -1,
        "max_message_bytes": "65536", "max_messages": 1.5}})"));
    EXPECT_EQ(limits.max_connections, 19812u);
    EXPECT_EQ(limits.max_session_chunk_bytes, 7u);
    EXPECT_FALSE(limits.max_chunk_bytes);
    EXPECT_FALSE(limits.max_message_bytes);
    EXPECT_FALSE(limits.max_messages);
    EXPECT_FALSE(limits.max_session_message_bytes);
    // Missing limits, limits that are no object and a top-level array all give unset limits
    // without throwing.
    for (const char* health : {R"({"ok": true})", R"({"limits": [1]})", "[]"}) {
        EXPECT_FALSE(relay_limits(nlohmann::json::parse(health)).max_session_chunk_bytes) << health;
    }
}

}  // namespace
}  // namespace velorin
