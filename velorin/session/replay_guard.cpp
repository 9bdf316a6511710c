// SPDX-License-Identifier: Apache-2.0
#include "velorin/session/replay_guard.hpp"

#include <cstring>

#include "velorin/crypto/crypto.hpp"

namespace velorin {
namespace {

// The first eight bytes of the key's SHA-256: a peer that makes two keys collide only hides its
// own messages, and nobody else can (the nonces of sealed envelopes are random).
std::uint64_t _digest(std::string_view key) {
    const Bytes digest = sha256(as_bytes(key));
    std::uint64_t value = 0;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
}

}  // namespace

bool ReplayGuard::Seen::first(std::string_view key) {
    if (key.empty())
        return true;
    const std::uint64_t digest = _digest(key);
    if (!keys_.insert(digest).second)
        return false;
    order_.push_back(digest);
    if (order_.size() > MAX_REMEMBERED) {
        keys_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

}  // namespace velorin
