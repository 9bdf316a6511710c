// SPDX-License-Identifier: Apache-2.0
#include "support/event_recorder.hpp"

#include <utility>

namespace velorin::testing {
namespace {

// Stores events from any thread in one shared, mutex-guarded list and answers questions about it.
// The sink appends an event and wakes the waiters; the waiting methods rescan the list under the
// lock, while the other queries work on a copy of it. Both kinds select events through the same
// type and predicate test.
bool _matches(const RecordedEvent& event, const std::string& type,
              const EventRecorder::Predicate& predicate) {
    // An empty type accepts any type and an unset predicate accepts any event. The type is tested
    // first, so a predicate is not called for events of another type.
    return (type.empty() || event.type == type) && (!predicate || predicate(event));
}

}  // namespace

std::string RecordedEvent::text() const {
    const auto found = payload.find("text");
    // A "text" that is not a string counts as missing, since get<std::string> would throw on it.
    if (found == payload.end() || !found->is_string())
        return {};
    return found->get<std::string>();
}

EventRecorder::EventRecorder() : state_(std::make_shared<State>()) {}

EventSink EventRecorder::sink() const {
    // The lambda holds its own reference to the state and does not capture `this`, which lets it
    // outlive the recorder.
    return [state = state_](const std::string& type, nlohmann::json payload) {
        {
            std::lock_guard lock(state->mutex);
            state->events.push_back({type, std::move(payload)});
        }
        // Notifying after the lock is released spares a woken waiter from blocking on the mutex at
        // once.
        state->changed.notify_all();
    };
}

std::vector<RecordedEvent> EventRecorder::events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
}

std::vector<RecordedEvent> EventRecorder::matching(const std::string& type,
                                                   const Predicate& predicate) const {
    std::vector<RecordedEvent> result;
    // events() returns a copy, so moving elements out of it leaves the record intact.
    for (RecordedEvent& event : events()) {
        if (_matches(event, type, predicate))
            result.push_back(std::move(event));
    }
    return result;
}

std::size_t EventRecorder::count(const std::string& type, const Predicate& predicate) const {
    return matching(type, predicate).size();
}

std::vector<std::string> EventRecorder::texts(const std::string& type) const {
    std::vector<std::string> result;
    for (const RecordedEvent& event : matching(type))
        result.push_back(event.text());
    return result;
}

long EventRecorder::index_of(const std::string& type, const Predicate& predicate) const {
    const std::vector<RecordedEvent> all = events();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (_matches(all[i], type, predicate))
            return static_cast<long>(i);
    }
    return -1;
}

std::optional<RecordedEvent> EventRecorder::wait_for(const std::string& type,
                                                     const Predicate& predicate,
                                                     std::chrono::milliseconds timeout) const {
    std::optional<RecordedEvent> found;
    std::unique_lock lock(state_->mutex);
    // The condition is checked before the first sleep, so an event already recorded returns at
    // once. `predicate` runs with the mutex held and must not call back into this recorder, which
    // would deadlock.
    state_->changed.wait_for(lock, timeout, [&] {
        for (const RecordedEvent& event : state_->events) {
            if (_matches(event, type, predicate)) {
                found = event;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<RecordedEvent> EventRecorder::wait_for_text(const std::string& type,
                                                          const std::string& text,
                                                          std::chrono::milliseconds timeout) const {
    return wait_for(type, has_text(text), timeout);
}

bool EventRecorder::wait_for_count(const std::string& type, std::size_t n,
                                   const Predicate& predicate,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // The whole list is counted afresh at each wake-up, so events recorded before the call count
    // too, and `n` of 0 succeeds immediately.
    return state_->changed.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const RecordedEvent& event : state_->events) {
            if (_matches(event, type, predicate))
                ++seen;
        }
        return seen >= n;
    });
}

EventRecorder::Predicate has_text(std::string text) {
    return [text = std::move(text)](const RecordedEvent& event) { return event.text() == text; };
}

EventRecorder::Predicate has_chat_text(std::string text) {
    return [text = std::move(text)](const RecordedEvent& event) {
        const auto message = event.payload.find("message");
        // The object check must come before value(), which throws when called on anything but an
        // object.
        return message != event.payload.end() && message->is_object() &&
               message->value("text", "") == text;
    };
}

}  // namespace velorin::testing
