// SPDX-License-Identifier: Apache-2.0
#include "relay/http/body_buffers.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace velorin::relay::http {
namespace {

using Clock = std::chrono::steady_clock;

struct KeptBuffer {
    std::string buffer;
    Clock::time_point given_back;
};

struct KeptBuffers {
    std::mutex mutex;
    std::vector<KeptBuffer> buffers;
};

// Made once and never freed: a chunk may be released while the process exits.
KeptBuffers& _kept_buffers() {
    static KeptBuffers* kept = new KeptBuffers();
    return *kept;
}

// Judged by capacity, not size, since the capacity is what stays allocated. Both bounds are
// included.
bool _worth_keeping(const std::string& buffer) {
    return buffer.capacity() >= KEPT_BODY_MIN_BYTES && buffer.capacity() <= KEPT_BODY_MAX_BYTES;
}

}  // namespace

std::optional<std::string> take_kept_buffer(std::size_t length) {
    std::string buffer;
    {
        KeptBuffers& kept = _kept_buffers();
        std::lock_guard lock(kept.mutex);
        // Takes the first buffer that is large enough, not the tightest: a 300 KiB body may get
        // one of 2 MiB. Callers that account for memory must therefore count the capacity, as
        // _grow_body does.
        const auto fits =
            std::find_if(kept.buffers.begin(), kept.buffers.end(),
                         [&](const KeptBuffer& b) { return b.buffer.capacity() >= length; });
        if (fits == kept.buffers.end()) {
            return std::nullopt;
        }
        // The last entry fills the gap, so a removal shifts nothing and the order of the list
        // means nothing.
        buffer = std::move(fits->buffer);
        *fits = std::move(kept.buffers.back());
        kept.buffers.pop_back();
    }
    // A kept buffer keeps the size of the body it last held, mostly the same chunk size, so
    // this neither allocates nor fills.
    buffer.resize(length);
    return buffer;
}

void give_back_body_buffer(std::string&& buffer) {
    if (!_worth_keeping(buffer)) {
        return;
    }
    KeptBuffers& kept = _kept_buffers();
    std::lock_guard lock(kept.mutex);
    // When the list is full the buffer is not moved from; it stays in the caller's string and is
    // freed with it.
    if (kept.buffers.size() < KEPT_BODIES) {
        kept.buffers.push_back({std::move(buffer), Clock::now()});
    }
}

std::shared_ptr<const std::string> share_body(std::string&& body) {
    // The string is created non-const, which is what allows the deleter to cast the const away and
    // move the buffer out. The deleter runs on whichever thread drops the last reference, and
    // deletes the string object whether or not its buffer was kept.
    return std::shared_ptr<const std::string>(
        new std::string(std::move(body)), [](const std::string* shared) {
            std::string* owned = const_cast<std::string*>(shared);
            give_back_body_buffer(std::move(*owned));
            delete owned;
        });
}

std::size_t kept_body_buffers() {
    KeptBuffers& kept = _kept_buffers();
    std::lock_guard lock(kept.mutex);
    return kept.buffers.size();
}

void free_idle_body_buffers(Clock::duration idle) {
    // Declared outside the locked block so that the buffers are freed after the mutex is released,
    // and other threads do not wait for it.
    std::vector<KeptBuffer> freed;
    {
        KeptBuffers& kept = _kept_buffers();
        std::lock_guard lock(kept.mutex);
        const auto cutoff = Clock::now() - idle;
        // With an idle time of 10 s, a buffer given back 4 s ago stays, and one given back exactly
        // 10 s ago goes.
        const auto stays =
            std::partition(kept.buffers.begin(), kept.buffers.end(),
                           [&](const KeptBuffer& b) { return b.given_back > cutoff; });
        std::move(stays, kept.buffers.end(), std::back_inserter(freed));
        kept.buffers.erase(stays, kept.buffers.end());
    }
}

}  // namespace velorin::relay::http
