// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>

namespace velorin {

// The waits and bounds of direct links. Tests shorten them; the defaults are what ships.
struct DirectTimings {
    double connect_timeout_seconds = 2.0;    // a dial's TCP connect
    double handshake_timeout_seconds = 3.0;  // TLS handshake and first frame, either side
    double keepalive_seconds = 0.5;          // a keep-alive goes out after this much quiet
    // Nothing heard (or no write moved) for this long: down. It bounds the stall of a transfer
    // whose path was cut without a word, before the relay takes over.
    double silence_timeout_seconds = 1.5;
    double close_linger_seconds = 1.0;  // a clean close waits this long for its frame to go
    double settle_seconds = 0.3;        // a link dialed by the higher client ID waits this
                                        // long for one dialed by the lower before it is used
    double redial_min_seconds = 1.0;    // backoff between dial rounds while no link is up
    double redial_max_seconds = 8.0;
    std::size_t max_handshakes = 16;  // a listener's handshakes under way at once
};

}  // namespace velorin
