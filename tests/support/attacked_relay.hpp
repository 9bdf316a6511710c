// SPDX-License-Identifier: Apache-2.0
#pragma once

// The velorin-relay program started for an attack: on a free loopback port, without its request
// log, its memory read from /proc. A launcher (a shell that lowers a limit first, a new mount
// namespace) may start it, as long as it ends by running the relay in its own place.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "velorin/net/relay_client.hpp"

namespace velorin::testing {

inline constexpr std::uint64_t MiB_BYTES = 1024 * 1024;

#ifdef __SANITIZE_ADDRESS__
// AddressSanitizer's shadow memory and its quarantine of freed blocks make the resident size no
// measure of what the relay holds; the attacks still run and real clients must still be served.
inline constexpr bool MEMORY_IS_MEASURED = false;
#else
inline constexpr bool MEMORY_IS_MEASURED = true;
#endif

class AttackedRelay {
  public:
    // Throws std::runtime_error (with the relay's stderr) when it does not print its URL.
    explicit AttackedRelay(std::vector<std::string> flags,
                           const std::vector<std::string>& launcher = {});

    const std::string& url() const { return url_; }
    int port() const { return port_; }
    std::uint64_t peak_memory() const;  // VmHWM
    std::uint64_t memory() const;       // VmRSS
    ChildProcess& process() { return *process_; }

  private:
    std::unique_ptr<ChildProcess> process_;
    std::string url_;
    int port_ = 0;
};

// A real client asking the relay one thing again and again, through the relay client the sessions
// use, all through an attack: every request must be answered. By default it polls a mailbox.
class RealPoller {
  public:
    using Ask = std::function<void(const RelayClient&)>;
    explicit RealPoller(const std::string& url,
                        std::chrono::milliseconds every = std::chrono::milliseconds(100),
                        Ask ask = {});
    ~RealPoller();

    void request_stop() { stop_ = true; }
    void finish();
    int answered() const { return answered_; }
    int failed() const { return failed_; }
    std::string first_failure() const;

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::atomic<int> failed_{0};
    mutable std::mutex mutex_;
    std::string first_failure_;
    std::thread thread_;
};

void expect_served_throughout(RealPoller& poller);

// Checks `peak` against `bound` where memory is measured, naming both in MiB.
void expect_memory_below(std::uint64_t peak, std::uint64_t bound, const std::string& what);

// As many descriptors as the system lets this process have, for tests that hold many sockets.
void allow_many_descriptors();

}  // namespace velorin::testing
