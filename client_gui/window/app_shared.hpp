// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the window shares with its background threads. Workers hold it through shared ownership
// while they run, so one that finishes after the window has closed still finds it.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "velorin/common/events.hpp"
#include "velorin/contacts/invite.hpp"
#include "velorin/session/session.hpp"

namespace velorin {

struct QueuedEvent {
    std::string type;
    nlohmann::json payload;
};

// Unbounded first-in-first-out queue; producers never wait for the consumer.
class EventQueue {
  public:
    void push(std::string type, nlohmann::json payload);
    // Everything queued so far, oldest first; the queue is empty afterwards.
    std::deque<QueuedEvent> take_all();

  private:
    std::mutex mutex_;
    std::deque<QueuedEvent> events_;
};

class AppShared {
  public:
    EventQueue events;

    // A sink that queues into `events` while this object exists.
    static EventSink sink_of(const std::shared_ptr<AppShared>& shared);

    // The session slot: written once by the connecting worker, read by the GUI thread at any time.
    std::shared_ptr<SecureSession> session() const;
    void publish_session(std::shared_ptr<SecureSession> session);

    // The invite of the latest connection attempt (renewed by the worker when the API service
    // refreshed the access).
    std::optional<PairInvite> pending_contact_invite() const;
    void set_pending_contact_invite(std::optional<PairInvite> invite);

    // True while a connecting worker runs: set by the GUI thread before starting it, cleared by
    // the worker when it is done (its session published or its error queued).
    std::atomic<bool> connecting{false};

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<SecureSession> session_;
    std::optional<PairInvite> pending_contact_invite_;
};

}  // namespace velorin
