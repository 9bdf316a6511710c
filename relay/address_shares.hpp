// SPDX-License-Identifier: Apache-2.0
#pragma once

// What each client address (IPv6: each /64) has stored on the relay, against its share of the
// totals, so that one address cannot fill the store for everyone however many sessions or
// tokens it holds. Chunks count until they are deleted, taken or expire; messages count until
// they expire (fetched messages are not told apart, so an address's message share is what it
// posted within the expiry). The tables are bounded: when full, the least recently seen address
// or chunk is forgotten (its bytes no longer count), never a newcomer refused. Sessions an
// address was invited to count against it while they hold data (written within the expiry).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace velorin::relay {

// The key `client_address` counts under, or nothing for the relay's own machine (127.0.0.1, ::1),
// where a proxy in front of the relay connects from.
std::optional<std::string> share_key(const std::string& client_address);

class AddressShares {
  public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        std::uint64_t max_chunk_bytes = 0;    // per address; 0: no share
        std::uint64_t max_message_bytes = 0;  // per address; 0: no share
        Clock::duration expiry = std::chrono::hours(24);
        // Sessions invited by one address that still hold data; 0: no cap.
        std::size_t max_sessions = 0;
        std::size_t max_addresses = 100'000;
        std::size_t max_chunks = 1'000'000;
        std::size_t max_tracked_sessions = 200'000;
    };
    explicit AddressShares(Limits limits);

    // Whether `address` may store `cost` more bytes of chunks (or messages).
    bool chunk_room(const std::string& address, std::uint64_t cost, Clock::time_point now);
    bool message_room(const std::string& address, std::uint64_t cost, Clock::time_point now);
    // A chunk stored under `key` (a replaced one's charge goes first), a message posted.
    void charge_chunk(const std::string& address, const std::string& key, std::uint64_t cost,
                      Clock::time_point now);
    void charge_message(const std::string& address, std::uint64_t cost, Clock::time_point now);
    // The chunk under `key` is gone (deleted or taken); whoever stored it gets its room back.
    void chunk_removed(const std::string& key);
    // Whether `address` may be invited to one more session; an invite to `session_id` (the
    // first address invited to it keeps it); something stored in `session_id`.
    bool session_room(const std::string& address, Clock::time_point now);
    void invited(const std::string& address, const std::string& session_id, Clock::time_point now);
    void session_written(const std::string& session_id, Clock::time_point now);

  private:
    // Charges by the slice of the expiry they were made in, oldest first.
    using Slices = std::map<std::int64_t, std::uint64_t>;
    struct Address {
        Slices chunks;
        Slices messages;
        std::list<std::string>::iterator seen;
        std::unordered_set<std::string> sessions;  // invited to
    };
    struct Session {
        std::string address;                  // the one invited to it
        std::optional<std::int64_t> written;  // the slice of the last write
        std::list<std::string>::iterator seen;
    };
    struct Chunk {
        std::string address;
        std::int64_t slice;
        std::uint64_t cost;
        std::list<std::string>::iterator stored;
    };

    std::int64_t _slice(Clock::time_point now) const;
    // Under mutex_: the address's entry, made (and the least recently seen forgotten) if new,
    // with slices past the expiry dropped.
    Address& _seen(const std::string& address, Clock::time_point now);
    std::uint64_t _held(const Slices& slices) const;
    void _uncharge(const Chunk& chunk);

    const Limits limits_;
    const Clock::duration slice_length_;
    std::mutex mutex_;
    std::unordered_map<std::string, Address> addresses_;
    std::list<std::string> seen_order_;  // most recently seen first
    std::unordered_map<std::string, Chunk> chunks_;
    std::list<std::string> chunk_order_;  // oldest stored first
    std::unordered_map<std::string, Session> sessions_;
    std::list<std::string> session_order_;  // most recently invited or written first
};

}  // namespace velorin::relay
