// SPDX-License-Identifier: Apache-2.0
#pragma once

// The memory held by request bodies still being read, bounded for the whole front. A body takes
// its share as its bytes arrive, never ahead of them. When a share would pass the bound, the
// body that has been reading longest is shed (its connection answers 503 and closes) until the
// share fits: a body that trickles in is the oldest by the time others need the room, while an
// honest upload is done within moments.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace velorin::relay::http {

class BodyMemory {
  public:
    explicit BodyMemory(std::uint64_t limit) : limit_(limit) {}
    BodyMemory(const BodyMemory&) = delete;
    BodyMemory& operator=(const BodyMemory&) = delete;

    class Share {
      public:
        ~Share();  // gives back what it holds
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // Takes `bytes` more; false when the body was shed (earlier, or now as the oldest).
        bool grow(std::uint64_t bytes);
        void give_back(std::uint64_t bytes);

      private:
        friend class BodyMemory;
        struct Entry {
            std::uint64_t held = 0;
            std::function<void()> shed;
            bool is_shed = false;
        };
        Share(BodyMemory& owner, std::list<Entry>::iterator entry) : owner_(owner), entry_(entry) {}

        BodyMemory& owner_;
        std::list<Entry>::iterator entry_;
    };

    // A share for a body that starts being read now; `shed` is called, from any thread, when
    // another body needs its memory.
    std::unique_ptr<Share> start(std::function<void()> shed);

    std::uint64_t in_use() const;
    std::uint64_t limit() const { return limit_; }

  private:
    const std::uint64_t limit_;
    mutable std::mutex mutex_;
    std::list<Share::Entry> reading_;  // oldest first
    std::list<Share::Entry> shed_;     // shed, until their connections let go
    std::uint64_t in_use_ = 0;
};

}  // namespace velorin::relay::http
