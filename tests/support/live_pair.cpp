// SPDX-License-Identifier: Apache-2.0
#include "support/live_pair.hpp"

#include <filesystem>
#include <memory>

#include "support/event_recorder.hpp"
#include "support/session_harness.hpp"
#include "support/transfer_pair.hpp"
#include "velorin/net/http.hpp"
#include "velorin/session/session.hpp"

namespace velorin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Short waits between polls, but the waits for a relay under attack of a real session.
SessionTimings _patient_timings() {
    SessionTimings timings = fast_session_timings();
    timings.relay_timeout_seconds = 20.0;
    timings.chunk_wait_timeout_seconds = 30.0;
    return timings;
}

std::string _errors(const EventRecorder& events) {
    std::string joined;
    for (const std::string& text : events.texts("error")) {
        // Two errors "a" and "b" give "a; b; ", and no errors give an empty string.
        joined += text + "; ";
    }
    return joined;
}

}  // namespace

// The exchange starts on its own thread as soon as the object is constructed. The strings are
// moved into the lambda, so the thread does not depend on the caller's. The lambda also uses
// `this`, so the object must stay where it is until the thread is joined.
LivePair::LivePair(std::string relay_url, std::int64_t file_bytes, std::string relay_token)
    : thread_([this, url = std::move(relay_url), file_bytes, token = std::move(relay_token)] {
          _run(url, file_bytes, token);
      }) {}

LivePair::~LivePair() {
    // outcome() may have joined already, and joining a second time would throw.
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string LivePair::outcome() {
    // Joining first means that the thread has finished writing failure_, so it can be read without
    // a lock. Later calls skip the join and return the same text.
    if (thread_.joinable()) {
        thread_.join();
    }
    return failure_;
}

void LivePair::_run(std::string relay_url, std::int64_t file_bytes, std::string relay_token) {
    const fs::path outbox = files_.path() / "out";
    const fs::path inbox = files_.path() / "in";
    fs::create_directories(outbox);
    const fs::path source = outbox / "sent.bin";
    write_pattern_file(source, file_bytes, 7);
    EventRecorder sender_events;
    EventRecorder receiver_events;
    const PairCode code = generate_pair_code();
    auto sender = SecureSession::create(relay_url, code, "Alice", sender_events.sink(), "",
                                        relay_token, _patient_timings());
    auto receiver = SecureSession::create(relay_url, code, "Bob", receiver_events.sink(), "",
                                          relay_token, _patient_timings());
    try {
        sender->start();
        receiver->start();
        // The waits run one after the other, so this step can take up to two minutes; the second
        // is skipped when the first fails.
        if (!sender_events.wait_for("peer", {}, 60s) ||
            !receiver_events.wait_for("peer", {}, 60s)) {
            failure_ = "the pair did not meet";
        } else {
            sender->send_file(source);
            const auto offer = receiver_events.wait_for("file_offer", {}, 60s);
            if (!offer) {
                failure_ = "no file offer arrived";
            } else {
                // at() throws when the payload has no "offer", and the handler below turns that
                // into the outcome.
                receiver->download_offer(offer->payload.at("offer"), inbox);
                const auto received = receiver_events.wait_for("received", {}, 120s);
                // An empty string means success. The hashes are compared only once the receiver
                // has reported the file, which is expected under its original name in the inbox.
                failure_ = !received ? "the file did not arrive: " + _errors(receiver_events)
                           : file_sha256(inbox / "sent.bin") != file_sha256(source)
                               ? "the file arrived damaged"
                               : "";
            }
        }
    } catch (const std::exception& error) {
        // An exception that left the thread's function would terminate the whole test program, so
        // it becomes the failure text.
        failure_ = std::string("the pair failed: ") + error.what();
    }
    // Placed after the handler so that both sessions are stopped whether the exchange succeeded,
    // timed out or threw.
    stop_and_release_all({&sender, &receiver});
    http_close_idle_connections();
}

}  // namespace velorin::testing
