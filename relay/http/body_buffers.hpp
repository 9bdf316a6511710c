// SPDX-License-Identifier: Apache-2.0
#pragma once

// Buffers of large request bodies (chunks, in practice), kept once their last holder is done
// with them and handed to the next body of a like size. The allocator maps buffers this large
// on their own, so that a freed chunk's memory goes back to the system; mapping one and
// unmapping it again for every chunk would spend the relay's CPU on page faults, zeroing, and
// flushing the address translations of all its threads. Keeping a bounded number keeps that
// bound on what stays mapped, and buffers nobody took for a while are freed.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace velorin::relay::http {

// Bodies below this size come and go as ordinary strings.
inline constexpr std::size_t KEPT_BODY_MIN_BYTES = 256 * 1024;
// At most this many buffers are kept, each at most KEPT_BODY_MAX_BYTES.
inline constexpr std::size_t KEPT_BODIES = 32;
inline constexpr std::size_t KEPT_BODY_MAX_BYTES = 2 * 1024 * 1024;

// A kept buffer that holds `length` bytes without growing, resized to `length` (its contents
// are not set); nothing when none is kept.
std::optional<std::string> take_kept_buffer(std::size_t length);

// Keeps `buffer` for a later take_kept_buffer when it is of a size worth keeping and fewer than
// KEPT_BODIES are kept; otherwise frees it. Safe from any thread.
void give_back_body_buffer(std::string&& buffer);

// Shares `body` read-only; when its last holder lets go, the buffer is given back.
std::shared_ptr<const std::string> share_body(std::string&& body);

// How many buffers are kept now.
std::size_t kept_body_buffers();

// Frees the kept buffers that were given back longer than `idle` ago: once a load is over, the
// memory it needed goes back to the system.
void free_idle_body_buffers(std::chrono::steady_clock::duration idle);

}  // namespace velorin::relay::http
