// SPDX-License-Identifier: Apache-2.0
#include "velorin/direct/direct_endpoint.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "velorin/direct/dial.hpp"
#include "velorin/direct/link_keys.hpp"

namespace velorin {

// Keeps one link to the peer in use while both sides listen and dial. Connections from the
// listener's handler and from the dial thread meet in _adopt_connection, which starts a link and
// passes it to _offer; that makes it current, parks it as pending or closes it. A parked link is
// promoted by _settled after a delay, and _link_down clears the slot of a link that died, which
// lets the dial loop go again. Where both mutexes are needed, events_mutex is taken first, and the
// owner's on_up and on_down run with it held but with `mutex` released.
struct DirectEndpoint::State {
    DirectParams params;
    Events events;
    LinkPsk dial_psk;
    std::string lower_id;  // the client ID whose dials win
    std::string machine_token;
    std::shared_ptr<DirectListener> listener;
    std::atomic<bool> stopping{false};

    // Held while a change of the current link is made and told, so that the events of one link
    // reach the owner in the order they happened.
    std::mutex events_mutex;
    // Released before links are closed or the owner is called, so a callback may use link(). A
    // link's own mutex may be taken while this one is held, so a link must not call back here with
    // its mutex locked.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Under mutex.
    std::shared_ptr<DirectLink> current;
    std::shared_ptr<DirectLink> pending;  // dialed by the higher ID, settling
    std::vector<Candidate> targets;
    std::vector<std::weak_ptr<DirectLink>> links;  // every link made that may still run
    bool dialing = false;                          // the dial thread runs
    // The earliest moment for the next dial on the steady clock; `backoff` is the delay added
    // after a dial ends.
    double next_dial = 0.0;
    double backoff = 0.0;
};

DirectEndpoint::DirectEndpoint() : state_(std::make_unique<State>()) {}

DirectEndpoint::~DirectEndpoint() {
    stop();
}

std::shared_ptr<DirectEndpoint> DirectEndpoint::start(DirectParams params, Events events) {
    std::shared_ptr<DirectEndpoint> endpoint(new DirectEndpoint());
    State& state = *endpoint->state_;
    // The two client IDs go in as dialer, then listener. The peer's listening key is derived with
    // the same order as this dialing key, so the two match, while each direction has its own key.
    state.dial_psk = derive_link_psk(params.master_key, params.session_id, params.own_client_id,
                                     params.peer_client_id);
    const LinkPsk listen_psk = derive_link_psk(params.master_key, params.session_id,
                                               params.peer_client_id, params.own_client_id);
    // Both sides compare the same two strings, so they agree on whose dials win without exchanging
    // a message.
    state.lower_id = std::min(params.own_client_id, params.peer_client_id);
    state.machine_token =
        machine_token(params.master_key, params.session_id,
                      params.machine_id ? *params.machine_id : detail::read_machine_id());
    state.backoff = params.timings.redial_min_seconds;
    state.params = std::move(params);
    state.events = std::move(events);
    // The endpoint owns the listener, so a strong pointer in the listener's handler would form a
    // cycle and the destructor could not run. The params and events are stored first because the
    // handler uses them.
    std::weak_ptr<DirectEndpoint> weak = endpoint;
    state.listener = DirectListener::start(
        listen_psk, state.params.timings, [weak](detail::TlsConnection connection) {
            if (const auto self = weak.lock())
                self->_adopt_connection(std::move(connection), false);
        });
    return endpoint;
}

nlohmann::json DirectEndpoint::candidates_payload() const {
    return velorin::candidates_payload(local_candidates(port()), port(), state_->machine_token);
}

std::uint16_t DirectEndpoint::port() const {
    return state_->listener->port();
}

void DirectEndpoint::connect(const nlohmann::json& peer_payload) {
    State& state = *state_;
    const PeerCandidates peer = parse_peer_candidates(peer_payload);
    // Two empty tokens must not count as equal, or two peers that both lack one would be taken for
    // a single machine and dial loopback.
    const bool same_machine =
        !state.machine_token.empty() && peer.machine_token == state.machine_token;
    std::vector<Candidate> targets = dial_targets(peer, same_machine);
    bool start_thread = false;
    {
        std::lock_guard lock(state.mutex);
        if (state.stopping)
            return;
        state.targets = std::move(targets);
        state.next_dial = detail::steady_seconds();
        state.backoff = state.params.timings.redial_min_seconds;
        // Read and set under one lock, so that two calls of connect() cannot both start a dial
        // thread. A running thread picks up the new targets after the notify instead.
        start_thread = !state.dialing;
        state.dialing = true;
    }
    state.changed.notify_all();
    if (start_thread) {
        // The thread holds the endpoint strongly, so dropping the last outside pointer does not
        // end dialing; stop() has to.
        std::thread([self = shared_from_this()] { self->_dial_loop(); }).detach();
    }
}

std::shared_ptr<DirectLink> DirectEndpoint::link() const {
    std::lock_guard lock(state_->mutex);
    return state_->current;
}

std::shared_ptr<DirectLink> DirectEndpoint::wait_link(double seconds) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                             [this] { return state_->current != nullptr || state_->stopping; });
    return state_->current;
}

void DirectEndpoint::stop() {
    State& state = *state_;
    // The first call does the work; later ones, including the destructor's, return here.
    if (state.stopping.exchange(true))
        return;
    if (state.listener)
        state.listener->stop();
    std::shared_ptr<DirectLink> current;
    std::shared_ptr<DirectLink> pending;
    {
        std::lock_guard lock(state.mutex);
        // With both slots emptied, _link_down no longer recognises these links, so closing them
        // here brings the owner no on_down.
        current = std::move(state.current);
        pending = std::move(state.pending);
        state.current.reset();
        state.pending.reset();
    }
    // The flag was set before the mutex was taken above, so a waiter has either seen it or is
    // already asleep and gets this notify.
    state.changed.notify_all();
    if (current)
        current->close();
    if (pending)
        pending->close();
}

bool DirectEndpoint::wait_stopped(double seconds) const {
    const State& state = *state_;
    // One deadline is shared by the three waits below: of 2 seconds, a listener that takes 0.5
    // leaves 1.5 for the dialing and the links.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const auto left = [&] {
        return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    };
    if (!state.listener->wait_stopped(left()))
        return false;
    std::vector<std::weak_ptr<DirectLink>> links;
    {
        std::unique_lock lock(state.mutex);
        if (!state.changed.wait_until(lock, deadline, [&] { return !state.dialing; }))
            return false;
        // Read after dialing has ended, so that a link the dial thread adopted last is in the
        // list. The copy lets the waits below run without the mutex.
        links = state.links;
    }
    for (const std::weak_ptr<DirectLink>& weak : links) {
        const auto link = weak.lock();
        // With no time left this still checks once, so a link that is already down passes.
        if (link && !link->wait_down(std::max(0.0, left())))
            return false;
    }
    return true;
}

void DirectEndpoint::_adopt_connection(detail::TlsConnection connection, bool dialed_here) {
    State& state = *state_;
    std::weak_ptr<DirectEndpoint> weak = weak_from_this();
    DirectLink::Events events;
    // The endpoint can hold the link and the link holds these callbacks, so they capture the
    // endpoint weakly to avoid a cycle.
    events.on_ack = [weak](const std::string& file_id, ChunkRange range) {
        const auto self = weak.lock();
        if (self && self->state_->events.on_ack)
            self->state_->events.on_ack(file_id, range);
    };
    events.on_down = [weak](DirectLink& link, const std::string& reason) {
        if (const auto self = weak.lock())
            self->_link_down(link.shared_from_this(), reason);
    };
    const std::string dialer =
        dialed_here ? state.params.own_client_id : state.params.peer_client_id;
    std::shared_ptr<DirectLink> link = DirectLink::start(std::move(connection), dialer, dialed_here,
                                                         state.params.timings, std::move(events));
    {
        std::lock_guard lock(state.mutex);
        // A link that is down has already released its TLS state, so wait_stopped() need not know
        // it. The new link is listed even if _offer closes it at once, because its thread still
        // has to finish.
        std::erase_if(state.links, [](const std::weak_ptr<DirectLink>& made) {
            const auto alive = made.lock();
            return !alive || !alive->is_up();
        });
        state.links.push_back(link);
    }
    _offer(link);
}

void DirectEndpoint::_offer(const std::shared_ptr<DirectLink>& link) {
    State& state = *state_;
    std::lock_guard told(state.events_mutex);
    const bool preferred = link->dialer_id() == state.lower_id;
    std::shared_ptr<DirectLink> up;
    std::shared_ptr<DirectLink> replaced;
    std::shared_ptr<DirectLink> unused;
    bool settle = false;
    {
        std::lock_guard lock(state.mutex);
        // A link marks itself down before it reports that. One that died earlier is refused here;
        // one that dies after this check has its _link_down wait for events_mutex and then clear
        // the slot.
        if (state.stopping || !link->is_up()) {
            unused = link;
        } else if (state.current) {
            // With IDs "a" and "b", a link dialed by "a" replaces one dialed by "b", the reverse
            // is refused, and two by the same dialer leave the newer in use.
            const bool current_preferred = state.current->dialer_id() == state.lower_id;
            if (link->dialer_id() == state.current->dialer_id() ||
                (preferred && !current_preferred)) {
                replaced = std::exchange(state.current, link);
                up = link;
            } else {
                unused = link;
            }
        } else if (preferred || state.params.timings.settle_seconds <= 0) {
            unused = std::exchange(state.pending, nullptr);
            state.current = link;
            up = link;
        } else {
            // A newer link takes the waiting place; the older one's timer later finds a different
            // pending link and does nothing.
            unused = std::exchange(state.pending, link);
            settle = true;
        }
    }
    state.changed.notify_all();
    if (unused)
        unused->close();
    // The owner hears of the old link's end before the new one's start. The old link has left
    // `current`, so its own report from _link_down is not passed on a second time.
    if (replaced) {
        if (state.events.on_down)
            state.events.on_down(replaced, "replaced by a newer link");
        replaced->close();
    }
    if (up && state.events.on_up)
        state.events.on_up(up);
    if (settle) {
        std::weak_ptr<DirectEndpoint> weak = weak_from_this();
        const double seconds = state.params.timings.settle_seconds;
        std::thread([weak, link, seconds] {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            if (const auto self = weak.lock())
                self->_settled(link);
        }).detach();
    }
}

void DirectEndpoint::_settled(const std::shared_ptr<DirectLink>& link) {
    State& state = *state_;
    std::lock_guard told(state.events_mutex);
    {
        std::lock_guard lock(state.mutex);
        // During the delay the link may have been displaced, died, or been beaten by a preferred
        // link; in those cases there is nothing to promote.
        if (state.pending != link || state.current || !link->is_up())
            return;
        state.pending.reset();
        state.current = link;
    }
    state.changed.notify_all();
    if (state.events.on_up)
        state.events.on_up(link);
}

void DirectEndpoint::_link_down(const std::shared_ptr<DirectLink>& link,
                                const std::string& reason) {
    State& state = *state_;
    std::lock_guard told(state.events_mutex);
    bool was_current = false;
    {
        std::lock_guard lock(state.mutex);
        if (state.pending == link)
            state.pending.reset();
        if (state.current == link) {
            state.current.reset();
            was_current = true;
            // Makes a dial due at once with the shortest delay, and the notify below wakes the
            // loop for it.
            state.next_dial = detail::steady_seconds();
            state.backoff = state.params.timings.redial_min_seconds;
        }
    }
    state.changed.notify_all();
    if (was_current && state.events.on_down)
        state.events.on_down(link, reason);
}

void DirectEndpoint::_dial_loop() {
    State& state = *state_;
    const DirectTimings& timings = state.params.timings;
    while (!state.stopping) {
        std::vector<Candidate> targets;
        {
            std::unique_lock lock(state.mutex);
            const auto due = [&] {
                // A settling link dialed here needs no second; one the peer dialed does not stop
                // the lower ID from dialing the link that would win.
                const bool settling_here = state.pending && state.pending->dialed_here();
                return state.stopping ||
                       (!state.current && !settling_here && !state.targets.empty() &&
                        detail::steady_seconds() >= state.next_dial);
            };
            while (!due()) {
                // The lower bound prevents a busy loop when the time has come but a link is up;
                // the upper one rechecks each second. A next_dial 10 s away gives a wait of 1 s,
                // one in the past 0.05 s.
                const double wait =
                    std::clamp(state.next_dial - detail::steady_seconds(), 0.05, 1.0);
                state.changed.wait_for(lock, std::chrono::duration<double>(wait));
            }
            if (state.stopping)
                break;
            // Copied because connect() may replace the list while the dial runs without the mutex.
            targets = state.targets;
        }
        std::optional<detail::TlsConnection> connection =
            detail::dial_first(targets, state.dial_psk, timings, state.stopping);
        {
            std::lock_guard lock(state.mutex);
            // The old delay is applied first and doubled afterwards: with a minimum of 1 s and a
            // maximum of 5 s, repeated failures wait 1, 2, 4, 5 and 5 seconds.
            state.next_dial = detail::steady_seconds() + state.backoff;
            state.backoff = connection ? timings.redial_min_seconds
                                       : std::min(state.backoff * 2, timings.redial_max_seconds);
        }
        if (connection && !state.stopping)
            _adopt_connection(std::move(*connection), true);
    }
    {
        std::lock_guard lock(state.mutex);
        state.dialing = false;
    }
    state.changed.notify_all();
}

}  // namespace velorin
