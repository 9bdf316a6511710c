// SPDX-License-Identifier: Apache-2.0
#pragma once

// The deadline of the phase a connection is in (handshake, waiting, headers, body, answer), kept
// by one timer that is moved only when a phase ends sooner than the timer would fire; reads and
// writes leave it alone. A paced deadline grows with the bytes moved so far, which enforces a
// minimum rate: it is looked at again whenever the timer fires.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace velorin::relay::http {

class PhaseDeadline {
  public:
    using Clock = std::chrono::steady_clock;

    // `expire` runs on the executor's loop once a deadline has passed.
    PhaseDeadline(const boost::asio::any_io_executor& executor, std::function<void()> expire);
    ~PhaseDeadline();
    PhaseDeadline(const PhaseDeadline&) = delete;
    PhaseDeadline& operator=(const PhaseDeadline&) = delete;

    void set(Clock::time_point due);
    // Due at `start + grace + moved / bytes_per_second`; `moved` must outlive the phase.
    void set_paced(Clock::time_point start, std::chrono::milliseconds grace,
                   std::uint64_t bytes_per_second, const std::uint64_t& moved);
    // No deadline until the next set (a handler works, or an answer is held on purpose).
    void clear();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velorin::relay::http
