// SPDX-License-Identifier: Apache-2.0
#pragma once

// Shared pieces of the session tests: short timings and a way to end a session's detached
// threads before the test that made it returns.

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>

#include "support/event_recorder.hpp"
#include "support/scripted_peer.hpp"
#include "velorin/session/session.hpp"

namespace velorin::testing {

// The protocol's waits scaled down so that a test sees many poll cycles per second.
SessionTimings fast_session_timings();

// Stops the session and waits until every thread that held it has let it go. False when a
// thread still held it after `timeout`.
bool stop_and_release(std::shared_ptr<SecureSession>& session,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The same for each of a test's sessions, then closes this thread's relay connections (a
// relay's stop waits for idle clients). False when any session was still held.
bool stop_and_release_all(std::initializer_list<std::shared_ptr<SecureSession>*> sessions);

// A session named `name` on `peer`'s code, started and paired with it (the peer takes the
// session's hello and posts its own); null when "ready" did not come.
std::shared_ptr<SecureSession> start_paired_with(
    ScriptedPeer& peer, const std::string& relay_url, const std::string& name,
    EventRecorder& events, const SessionTimings& timings = fast_session_timings());

}  // namespace velorin::testing
