// SPDX-License-Identifier: Apache-2.0
#include "velorin/net/relay_limits.hpp"

#include <string>

#include "velorin/net/relay_client.hpp"

namespace velorin {
namespace {

// Only a value held as an unsigned integer counts: a parsed 4096 is returned and 0 is a known
// limit of 0, while -1, 4096.0 and "4096" give no value.
std::optional<std::uint64_t> _limit(const nlohmann::json& limits, const char* name) {
    const auto found = limits.find(name);
    if (found == limits.end() || !found->is_number_unsigned())
        return std::nullopt;
    return found->get<std::uint64_t>();
}

}  // namespace

RelayLimits relay_limits(const nlohmann::json& health) {
    RelayLimits limits;
    if (!health.is_object())
        return limits;
    const auto listed = health.find("limits");
    // The end test comes first because the end iterator must not be dereferenced. Returning here
    // leaves each field unset.
    if (listed == health.end() || !listed->is_object())
        return limits;
    limits.max_connections = _limit(*listed, "max_connections");
    limits.max_message_bytes = _limit(*listed, "max_message_bytes");
    limits.max_chunk_bytes = _limit(*listed, "max_chunk_bytes");
    limits.max_messages = _limit(*listed, "max_messages");
    limits.max_session_message_bytes = _limit(*listed, "max_session_message_bytes");
    // A string_view does not promise a terminating null, so the name is copied into a string that
    // lives until the call returns.
    limits.max_session_chunk_bytes =
        _limit(*listed, std::string(RelayClient::SESSION_CHUNK_BYTES_LIMIT).c_str());
    limits.min_chunk_cost_bytes = _limit(*listed, "min_chunk_cost_bytes");
    return limits;
}

}  // namespace velorin
