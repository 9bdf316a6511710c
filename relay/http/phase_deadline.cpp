// SPDX-License-Identifier: Apache-2.0
#include "relay/http/phase_deadline.hpp"

#include <boost/asio/steady_timer.hpp>

namespace velorin::relay::http {

// Shared with the timer's pending wait, which may complete after the owner is gone.
struct PhaseDeadline::State {
    State(const boost::asio::any_io_executor& executor, std::function<void()> on_expiry)
        : timer(executor), expire(std::move(on_expiry)) {}

    // A null `moved` selects the fixed deadline. A paced one is computed afresh on each call: with
    // a grace of 2000 ms, 1000 bytes per second and 5000 bytes moved, it is start + 2 s + 5 s. A
    // rate of 0 counts as 1, which avoids a division by zero.
    Clock::time_point due() const {
        if (!moved) {
            return fixed;
        }
        const std::uint64_t rate = std::max<std::uint64_t>(1, bytes_per_second);
        return start + grace + std::chrono::milliseconds(*moved * 1000 / rate);
    }

    // Starts the timer unless it already fires no later than the deadline (it then looks again).
    static void arm(const std::shared_ptr<State>& state) {
        const Clock::time_point due = state->due();
        // A wait that ends earlier is kept: with the timer at 10 s and a new deadline at 30 s, it
        // fires at 10 s, finds nothing due and arms for 30 s.
        if (state->stopped || due == Clock::time_point::max() ||
            (state->waiting && state->timer.expiry() <= due)) {
            return;
        }
        // Moving the expiry cancels a pending wait; its handler sees a stale generation.
        state->timer.expires_at(due);
        state->waiting = true;
        state->timer.async_wait(
            [state, generation = ++state->generation](const boost::system::error_code& ec) {
                if (generation != state->generation) {
                    return;
                }
                // Cleared before arm() runs again, which would otherwise take the finished wait
                // for a pending one and start none.
                state->waiting = false;
                if (ec || state->stopped) {
                    return;
                }
                if (Clock::now() >= state->due()) {
                    // Set before the callback, so expiry is reported once and a later set() starts
                    // no timer.
                    state->stopped = true;
                    state->expire();
                    return;
                }
                arm(state);
            });
    }

    boost::asio::steady_timer timer;
    std::function<void()> expire;
    Clock::time_point fixed = Clock::time_point::max();
    const std::uint64_t* moved = nullptr;  // set for a paced deadline
    Clock::time_point start;
    std::chrono::milliseconds grace{0};
    std::uint64_t bytes_per_second = 0;
    std::uint64_t generation = 0;
    bool waiting = false;
    bool stopped = false;
};

PhaseDeadline::PhaseDeadline(const boost::asio::any_io_executor& executor,
                             std::function<void()> expire)
    : state_(std::make_shared<State>(executor, std::move(expire))) {}

PhaseDeadline::~PhaseDeadline() {
    // The flag covers a handler that is already queued, which cancel() can no longer stop.
    state_->stopped = true;
    state_->timer.cancel();
}

void PhaseDeadline::set(Clock::time_point due) {
    state_->moved = nullptr;
    state_->fixed = due;
    State::arm(state_);
}

void PhaseDeadline::set_paced(Clock::time_point start, std::chrono::milliseconds grace,
                              std::uint64_t bytes_per_second, const std::uint64_t& moved) {
    state_->moved = &moved;
    state_->start = start;
    state_->grace = grace;
    state_->bytes_per_second = bytes_per_second;
    State::arm(state_);
}

// A running timer is left alone: when it fires, due() is the maximum, so nothing expires and arm()
// returns at once.
void PhaseDeadline::clear() {
    state_->moved = nullptr;
    state_->fixed = Clock::time_point::max();
}

}  // namespace velorin::relay::http
