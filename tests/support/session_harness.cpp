// SPDX-License-Identifier: Apache-2.0
#include "support/session_harness.hpp"

#include <thread>

#include "velorin/net/http.hpp"

namespace velorin::testing {

SessionTimings fast_session_timings() {
    SessionTimings timings;
    timings.hello_repost_seconds = 0.3;
    timings.poll_success_wait_seconds = 0.03;
    timings.poll_failure_wait_seconds = 0.08;
    timings.retry_base_delay_seconds = 0.01;
    // A relay that tests take away stays away: waited out only briefly.
    timings.outage_max_delay_seconds = 0.2;
    timings.outage_bound_seconds = 2.0;
    timings.peer_capability_wait_seconds = 0.3;
    timings.chunk_wait_timeout_seconds = 5.0;
    timings.chunk_wait_delay_seconds = 0.02;
    // No held polls or chunk fetches: tests that pace a transfer with delayed answers see the
    // polls and missing chunks they arrange. The long-polling tests ask for holds themselves.
    timings.poll_hold_seconds = 0.0;
    timings.chunk_hold_seconds = 0.0;
    timings.relay_window_poll_seconds = 0.02;
    timings.relay_window_log_interval_seconds = 0.2;
    timings.relay_timeout_seconds = 5.0;
    // Two sessions of one process would link directly over loopback: the tests of the relay's
    // path keep it; the direct tests turn it on.
    timings.allow_direct = false;
    return timings;
}

bool stop_and_release(std::shared_ptr<SecureSession>& session, std::chrono::milliseconds timeout) {
    if (!session)
        return true;
    session->stop();
    // The weak pointer expires only once the last owner is gone, so our own reference must be
    // dropped before waiting. After a timeout `session` is already empty, and a second call would
    // return true.
    std::weak_ptr<SecureSession> watch = session;
    session.reset();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!watch.expired()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool stop_and_release_all(std::initializer_list<std::shared_ptr<SecureSession>*> sessions) {
    bool released = true;
    for (std::shared_ptr<SecureSession>* session : sessions)
        released = stop_and_release(*session) && released;
    http_close_idle_connections();
    return released;
}

std::shared_ptr<SecureSession> start_paired_with(ScriptedPeer& peer, const std::string& relay_url,
                                                 const std::string& name, EventRecorder& events,
                                                 const SessionTimings& timings) {
    auto session =
        SecureSession::create(relay_url, peer.pair_code, name, events.sink(), "", "", timings);
    session->start();
    peer.pair_from_mailbox();
    peer.post_hello();
    if (!events.wait_for("ready"))
        return nullptr;
    return session;
}

}  // namespace velorin::testing
