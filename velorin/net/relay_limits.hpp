// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace velorin {

// The limits a relay lists under "limits" in its /health answer. A relay that lists a limit
// enforces it; one that does not list it (an older relay) leaves it unknown.
struct RelayLimits {
    std::optional<std::uint64_t> max_connections;
    std::optional<std::uint64_t> max_message_bytes;  // one posted message
    std::optional<std::uint64_t> max_chunk_bytes;    // one sealed chunk
    std::optional<std::uint64_t> max_messages;       // in one mailbox
    std::optional<std::uint64_t> max_session_message_bytes;
    // RelayClient::SESSION_CHUNK_BYTES_LIMIT
    std::optional<std::uint64_t> max_session_chunk_bytes;
    // The least a stored chunk counts for against the chunk quotas, however small.
    std::optional<std::uint64_t> min_chunk_cost_bytes;
};

// Members that are missing, or not non-negative integers, stay unknown.
RelayLimits relay_limits(const nlohmann::json& health);

}  // namespace velorin
