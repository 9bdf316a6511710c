// SPDX-License-Identifier: Apache-2.0
#pragma once

// Every bound the HTTP front applies while it reads, before any route sees a request.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velorin::relay::http {

struct HttpLimits {
    std::size_t max_request_line_bytes = 8 * 1024;  // over it: 414
    std::size_t max_header_bytes = 32 * 1024;       // request line included; over it: 431
    std::size_t max_header_fields = 100;            // over it: 431
    // From a request's first byte to the end of its headers.
    std::chrono::milliseconds header_timeout{20'000};
    // A kept-alive connection with no request, and a new one before its first byte.
    std::chrono::milliseconds idle_timeout{60'000};
    std::chrono::milliseconds tls_handshake_timeout{10'000};
    // Bodies and answers get the header timeout plus their size at this rate.
    std::uint64_t min_bytes_per_second = 16 * 1024;
    // Open connections; the front serves fewer when the open-file limit would run out first.
    std::size_t max_connections = 40'000;
    // Open connections of one client address (IPv6: of one /64); 0: no cap of its own.
    std::size_t max_connections_per_address = 0;
    // The bodies still being read hold at most this much memory together.
    std::uint64_t max_body_memory = 64ULL * 1024 * 1024;
    unsigned io_threads = 0;  // 0: one per core
};

}  // namespace velorin::relay::http
