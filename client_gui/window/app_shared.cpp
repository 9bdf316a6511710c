// SPDX-License-Identifier: Apache-2.0
#include "client_gui/window/app_shared.hpp"

namespace velorin {

void EventQueue::push(std::string type, nlohmann::json payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(type), std::move(payload)});
}

std::deque<QueuedEvent> EventQueue::take_all() {
    std::deque<QueuedEvent> taken;
    std::lock_guard lock(mutex_);
    taken.swap(events_);
    return taken;
}

EventSink AppShared::sink_of(const std::shared_ptr<AppShared>& shared) {
    // Weak: the session keeps its sink, and the slot keeps the session. Events that arrive after
    // the window and its workers are gone have nobody to show them and are dropped.
    return
        [weak = std::weak_ptr<AppShared>(shared)](const std::string& type, nlohmann::json payload) {
            if (const auto alive = weak.lock()) {
                alive->events.push(type, std::move(payload));
            }
        };
}

std::shared_ptr<SecureSession> AppShared::session() const {
    std::lock_guard lock(mutex_);
    return session_;
}

void AppShared::publish_session(std::shared_ptr<SecureSession> session) {
    std::lock_guard lock(mutex_);
    session_ = std::move(session);
}

std::optional<PairInvite> AppShared::pending_contact_invite() const {
    std::lock_guard lock(mutex_);
    return pending_contact_invite_;
}

void AppShared::set_pending_contact_invite(std::optional<PairInvite> invite) {
    std::lock_guard lock(mutex_);
    pending_contact_invite_ = std::move(invite);
}

}  // namespace velorin
