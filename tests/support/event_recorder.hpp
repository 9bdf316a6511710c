// SPDX-License-Identifier: Apache-2.0
#pragma once

// Records the events a session emits, from any thread, and lets a test wait for one.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velorin/common/events.hpp"

namespace velorin::testing {

struct RecordedEvent {
    std::string type;
    nlohmann::json payload;

    // The payload's "text" member, or "" when there is none.
    std::string text() const;
};

class EventRecorder {
  public:
    using Predicate = std::function<bool(const RecordedEvent&)>;

    EventRecorder();

    // A sink that stays valid after the recorder is gone (detached session threads may still
    // emit after a test ends).
    EventSink sink() const;

    std::vector<RecordedEvent> events() const;
    // Events of one type (any type when `type` is empty) that match `predicate`.
    std::vector<RecordedEvent> matching(const std::string& type,
                                        const Predicate& predicate = {}) const;
    std::size_t count(const std::string& type, const Predicate& predicate = {}) const;
    std::vector<std::string> texts(const std::string& type) const;
    // Position of the first matching event in the whole record, or -1.
    long index_of(const std::string& type, const Predicate& predicate = {}) const;

    // The first matching event recorded so far or within `timeout`.
    std::optional<RecordedEvent> wait_for(
        const std::string& type, const Predicate& predicate = {},
        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    std::optional<RecordedEvent> wait_for_text(
        const std::string& type, const std::string& text,
        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits until at least `n` matching events exist.
    bool wait_for_count(const std::string& type, std::size_t n, const Predicate& predicate = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<RecordedEvent> events;
    };
    std::shared_ptr<State> state_;
};

// Matches events whose text equals `text`.
EventRecorder::Predicate has_text(std::string text);
// Matches "chat" and "chat_sent" events whose message has the text `text`.
EventRecorder::Predicate has_chat_text(std::string text);

}  // namespace velorin::testing
