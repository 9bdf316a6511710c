// SPDX-License-Identifier: Apache-2.0
#include "velorin/direct/direct_listener.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velorin {
namespace {

// Room for a burst of strangers in the kernel's queue, so that each is accepted (and closed)
// rather than left half-open until the kernel gives up on it, and the peer still gets in.
constexpr int LISTEN_BACKLOG = 1024;
// A round refuses and admits at most this many before the loop goes back to poll, so a flood of
// newcomers cannot keep running handshakes from their deadlines and steps.
constexpr int ACCEPTS_PER_ROUND = 64;  // then the handshakes under way get their turn

}  // namespace

// The key, timings and callback are set before the thread starts and only read after that, so they
// need no lock. Other threads reach in through `stopping`, the waker and the mutex-guarded
// `stopped`.
struct DirectListener::State {
    LinkPsk psk;
    DirectTimings timings;
    OnConnection on_connection;
    detail::Socket listener;
    detail::Waker waker;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    mutable std::condition_variable stopped_changed;
    bool stopped = false;  // under mutex
};

DirectListener::DirectListener() : state_(std::make_unique<State>()) {}
DirectListener::~DirectListener() = default;

std::shared_ptr<DirectListener> DirectListener::start(const LinkPsk& psk,
                                                      const DirectTimings& timings,
                                                      OnConnection on_connection) {
    std::shared_ptr<DirectListener> listener(new DirectListener());
    State& state = *listener->state_;
    state.psk = psk;
    state.timings = timings;
    state.on_connection = std::move(on_connection);
    state.listener = detail::listen_on_any(LISTEN_BACKLOG);
    listener->port_ = detail::local_port(state.listener);
    // Started last: the port is already listening and `port_` is set, so neither changes under a
    // caller. A throw above leaves no thread behind. The captured pointer keeps the object alive
    // for the detached thread.
    std::thread([listener] { listener->_run(); }).detach();
    return listener;
}

void DirectListener::stop() {
    // The flag goes before the wake. The other way round, the thread could drain the wake, still
    // see false and sleep on until the next deadline.
    state_->stopping = true;
    state_->waker.wake();
}

bool DirectListener::wait_stopped(double seconds) const {
    std::unique_lock lock(state_->mutex);
    return state_->stopped_changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                            [this] { return state_->stopped; });
}

void DirectListener::_run() {
    State& state = *state_;
    std::vector<detail::TlsHandshake> pending;
    std::vector<detail::PollItem> items;
    while (!state.stopping) {
        const double now = detail::steady_seconds();
        // Deadlines first, so a stalled stranger frees its place before newcomers are weighed.
        std::erase_if(pending, [now](const detail::TlsHandshake& handshake) {
            return now >= handshake.deadline();
        });
        // Caps the sleep when nothing is pending.
        double next_deadline = now + 60.0;
        items.assign(2 + pending.size(), {});
        items[0].fd = state.listener.fd();
        items[0].want_read = true;
        items[1].fd = state.waker.fd();
        items[1].want_read = true;
        // Slot 2 + i belongs to pending[i], so `pending` must not change until the step loop below
        // has read the results.
        for (std::size_t i = 0; i < pending.size(); ++i) {
            items[2 + i].fd = pending[i].fd();
            items[2 + i].want_read = true;
            items[2 + i].want_write = pending[i].wants_write();
            next_deadline = std::min(next_deadline, pending[i].deadline());
        }
        handshakes_ = pending.size();
        // Rounded up: with 0.4 ms left a truncated timeout would be 0, and the loop would spin
        // until the deadline passed.
        detail::poll_items(items, static_cast<int>(std::ceil((next_deadline - now) * 1000.0)));
        if (items[1].readable)
            state.waker.drain();
        if (state.stopping)
            break;

        std::vector<detail::TlsConnection> completed;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (!items[2 + i].readable && !items[2 + i].writable)
                continue;
            if (pending[i].step() == detail::TlsHandshake::State::done)
                completed.push_back(pending[i].take());
        }
        // Finished and failed handshakes both leave here, before accepting, so their places are
        // free for this round's newcomers.
        std::erase_if(pending, [](const detail::TlsHandshake& handshake) {
            return handshake.state() != detail::TlsHandshake::State::running;
        });
        if (items[0].readable) {
            for (int round = 0; round < ACCEPTS_PER_ROUND; ++round) {
                detail::Socket accepted = detail::accept_connection(state.listener);
                if (!accepted.valid())
                    break;
                // Keeps accepting when full, so the backlog empties instead of waiting for a
                // place.
                if (pending.size() >= state.timings.max_handshakes)
                    continue;  // closed as it goes out of scope
                pending.emplace_back(
                    std::move(accepted), state.psk, true,
                    detail::steady_seconds() + state.timings.handshake_timeout_seconds);
            }
        }
        handshakes_ = pending.size();
        // Runs on the poll thread: a slow callback holds up every handshake still pending.
        for (detail::TlsConnection& connection : completed) {
            if (state.on_connection)
                state.on_connection(std::move(connection));
        }
    }
    pending.clear();
    handshakes_ = 0;
    // The port closes before `stopped` is set, so a waiter that sees true can rely on it.
    state.listener.reset();
    {
        std::lock_guard lock(state.mutex);
        state.stopped = true;
    }
    state.stopped_changed.notify_all();
}

}  // namespace velorin
