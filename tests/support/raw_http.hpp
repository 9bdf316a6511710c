// SPDX-License-Identifier: Apache-2.0
#pragma once

// A bare TCP client for talking to a server byte by byte, as an attacker or a broken client
// would: partial headers, lying lengths, trickles. Blocking, with a time limit on every wait.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velorin::testing {

struct RawAnswer {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
};

class RawConnection {
  public:
    // Connects to 127.0.0.1:`port`, from `from` (another loopback address, for one) when given;
    // throws std::runtime_error when it cannot.
    explicit RawConnection(int port, const std::string& from = std::string());
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    RawConnection(RawConnection&& other) noexcept;

    // False once the peer has closed or reset the connection.
    bool send(std::string_view bytes);
    // One whole answer (body by Content-Length), or nothing when the connection ends or `limit`
    // passes first.
    std::optional<RawAnswer> read_answer(
        std::chrono::milliseconds limit = std::chrono::seconds(10));
    // True when the peer closes the connection (end of stream or reset) within `limit`; what it
    // sends meanwhile is dropped.
    bool closed_within(std::chrono::milliseconds limit);

  private:
    bool _fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string pending_;
};

// Resident set size and its peak of process `pid` ("self" for this one), from /proc; 0 when
// unknown.
struct MemoryUse {
    std::uint64_t resident_bytes = 0;
    std::uint64_t peak_resident_bytes = 0;
};
MemoryUse memory_use(const std::string& pid = "self");

}  // namespace velorin::testing
