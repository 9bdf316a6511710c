// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <optional>
#include <vector>

#include "velorin/direct/candidates.hpp"
#include "velorin/direct/direct_timings.hpp"
#include "velorin/direct/link_keys.hpp"
#include "velorin/direct/tls_handshake.hpp"

namespace velorin::detail {

// Dials every target at once (connects within DirectTimings::connect_timeout_seconds, then
// handshakes within handshake_timeout_seconds) and returns the first handshake to complete; the
// others are closed unused. Nothing when none completes or `stopping` turns true.
std::optional<TlsConnection> dial_first(const std::vector<Candidate>& targets, const LinkPsk& psk,
                                        const DirectTimings& timings,
                                        const std::atomic<bool>& stopping);

}  // namespace velorin::detail
