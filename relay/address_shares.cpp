// SPDX-License-Identifier: Apache-2.0
#include "relay/address_shares.hpp"

#include <algorithm>

#include "relay/http/client_address.hpp"

namespace velorin::relay {
namespace {

// An expiry is counted in this many slices: a charge is dropped at most one slice after it
// expired in the store.
constexpr int SLICES = 16;

}  // namespace

std::optional<std::string> share_key(const std::string& client_address) {
    if (client_address == "127.0.0.1" || client_address == "::1" ||
        client_address == "::ffff:127.0.0.1") {
        return std::nullopt;
    }
    return http::client_address_key(client_address);
}

// With the default 24 hours a slice lasts 90 minutes. The floor of one millisecond keeps a tiny or
// zero expiry from making _slice divide by zero.
AddressShares::AddressShares(Limits limits)
    : limits_(limits),
      slice_length_(
          std::max<Clock::duration>(limits.expiry / SLICES, std::chrono::milliseconds(1))) {}

std::int64_t AddressShares::_slice(Clock::time_point now) const {
    return now.time_since_epoch() / slice_length_;
}

// Adds up whatever slices are present, so callers pass slices that _seen has just trimmed.
std::uint64_t AddressShares::_held(const Slices& slices) const {
    std::uint64_t total = 0;
    for (const auto& [slice, bytes] : slices) {
        total += bytes;
    }
    return total;
}

AddressShares::Address& AddressShares::_seen(const std::string& address, Clock::time_point now) {
    auto found = addresses_.find(address);
    if (found == addresses_.end()) {
        // A limit of 0 is treated as 1, so seen_order_ has a last element whenever this branch
        // runs. The table entry goes first because its key is read from that list element.
        if (addresses_.size() >= std::max<std::size_t>(limits_.max_addresses, 1)) {
            addresses_.erase(seen_order_.back());
            seen_order_.pop_back();
        }
        seen_order_.push_front(address);
        found = addresses_.emplace(address, Address{{}, {}, seen_order_.begin(), {}}).first;
    } else {
        // Splicing moves the list node without invalidating iterators, so the stored position
        // stays usable.
        seen_order_.splice(seen_order_.begin(), seen_order_, found->second.seen);
    }
    // A slice older than the expiry (and the one it ends in) holds nothing the store still has.
    const std::int64_t oldest = _slice(now) - SLICES - 1;
    // If now falls in slice 100, oldest is 83: slices up to 82 are erased and 83 to 100 stay.
    for (Slices* slices : {&found->second.chunks, &found->second.messages}) {
        slices->erase(slices->begin(), slices->lower_bound(oldest));
    }
    return found->second;
}

// Only answers, reserving nothing: the bytes count once charge_chunk is called. With a limit of
// 4096 and 4000 held, a cost of 96 fits and 97 does not. Asking also marks the address as recently
// seen.
bool AddressShares::chunk_room(const std::string& address, std::uint64_t cost,
                               Clock::time_point now) {
    if (limits_.max_chunk_bytes == 0) {
        return true;
    }
    std::lock_guard lock(mutex_);
    return _held(_seen(address, now).chunks) + cost <= limits_.max_chunk_bytes;
}

bool AddressShares::message_room(const std::string& address, std::uint64_t cost,
                                 Clock::time_point now) {
    if (limits_.max_message_bytes == 0) {
        return true;
    }
    std::lock_guard lock(mutex_);
    return _held(_seen(address, now).messages) + cost <= limits_.max_message_bytes;
}

void AddressShares::charge_chunk(const std::string& address, const std::string& key,
                                 std::uint64_t cost, Clock::time_point now) {
    if (limits_.max_chunk_bytes == 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    // The old charge goes back to whoever stored the replaced chunk, which may be another address.
    // The entry is erased last because the two steps before it read from it.
    if (const auto replaced = chunks_.find(key); replaced != chunks_.end()) {
        _uncharge(replaced->second);
        chunk_order_.erase(replaced->second.stored);
        chunks_.erase(replaced);
    }
    // Each key stands once in chunks_ and once in chunk_order_, so the front of the list names an
    // existing entry. Forgetting it also gives its owner the room back.
    if (chunks_.size() >= std::max<std::size_t>(limits_.max_chunks, 1)) {
        const auto oldest = chunks_.find(chunk_order_.front());
        _uncharge(oldest->second);
        chunks_.erase(oldest);
        chunk_order_.pop_front();
    }
    // The slice is kept in the chunk's record so that _uncharge later subtracts from the same
    // slice that was charged here.
    const std::int64_t slice = _slice(now);
    _seen(address, now).chunks[slice] += cost;
    chunk_order_.push_back(key);
    chunks_.emplace(key, Chunk{address, slice, cost, std::prev(chunk_order_.end())});
}

void AddressShares::charge_message(const std::string& address, std::uint64_t cost,
                                   Clock::time_point now) {
    if (limits_.max_message_bytes == 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    // No record of the single message is kept, so its bytes leave the share only when _seen drops
    // the slice or the address is forgotten.
    _seen(address, now).messages[_slice(now)] += cost;
}

void AddressShares::chunk_removed(const std::string& key) {
    std::lock_guard lock(mutex_);
    // An unknown key is ignored: the chunk may have been forgotten at the table limit or already
    // removed.
    const auto found = chunks_.find(key);
    if (found == chunks_.end()) {
        return;
    }
    _uncharge(found->second);
    chunk_order_.erase(found->second.stored);
    chunks_.erase(found);
}

// Under mutex_. An address forgotten meanwhile, or a slice dropped, has nothing to give back.
void AddressShares::_uncharge(const Chunk& chunk) {
    const auto address = addresses_.find(chunk.address);
    if (address == addresses_.end()) {
        return;
    }
    const auto slice = address->second.chunks.find(chunk.slice);
    if (slice == address->second.chunks.end()) {
        return;
    }
    // An address forgotten and seen again within one slice can hold less there than an old chunk
    // cost. With 100 held and a cost of 300, the minimum takes off 100 instead of wrapping the
    // unsigned count.
    slice->second -= std::min(slice->second, chunk.cost);
    if (slice->second == 0) {
        address->second.chunks.erase(slice);
    }
}

bool AddressShares::session_room(const std::string& address, Clock::time_point now) {
    if (limits_.max_sessions == 0) {
        return true;
    }
    std::lock_guard lock(mutex_);
    const Address& entry = _seen(address, now);
    // The same cutoff as in _seen. An invited session that was never written to has no slice and
    // does not count.
    const std::int64_t oldest = _slice(now) - SLICES - 1;
    std::size_t holding = 0;
    for (const std::string& session_id : entry.sessions) {
        const auto found = sessions_.find(session_id);
        if (found != sessions_.end() && found->second.written && *found->second.written >= oldest) {
            ++holding;
        }
    }
    return holding < limits_.max_sessions;
}

void AddressShares::invited(const std::string& address, const std::string& session_id,
                            Clock::time_point now) {
    if (limits_.max_sessions == 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    // A repeated invite only refreshes the session's place in the order; the address recorded
    // first stays charged, even if another one is invited now.
    if (const auto known = sessions_.find(session_id); known != sessions_.end()) {
        session_order_.splice(session_order_.begin(), session_order_, known->second.seen);
        return;
    }
    if (sessions_.size() >= std::max<std::size_t>(limits_.max_tracked_sessions, 1)) {
        const auto oldest = sessions_.find(session_order_.back());
        // The owner may itself have been forgotten. If not, the session leaves its set too, before
        // the erase below destroys the key used here.
        if (const auto owner = addresses_.find(oldest->second.address); owner != addresses_.end()) {
            owner->second.sessions.erase(oldest->first);
        }
        sessions_.erase(oldest);
        session_order_.pop_back();
    }
    session_order_.push_front(session_id);
    sessions_.emplace(session_id, Session{address, std::nullopt, session_order_.begin()});
    _seen(address, now).sessions.insert(session_id);
}

void AddressShares::session_written(const std::string& session_id, Clock::time_point now) {
    if (limits_.max_sessions == 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    // Sessions not recorded by invited(), or forgotten since, are not tracked. For the others, a
    // write makes them count against their address and moves them away from the end where sessions
    // are forgotten.
    const auto found = sessions_.find(session_id);
    if (found == sessions_.end()) {
        return;
    }
    found->second.written = _slice(now);
    session_order_.splice(session_order_.begin(), session_order_, found->second.seen);
}

}  // namespace velorin::relay
