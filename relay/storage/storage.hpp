// SPDX-License-Identifier: Apache-2.0
#pragma once

// Where a relay keeps mailboxes and chunks. The in-memory store is the default; another store
// (shared between machines) can take its place behind this interface. A store that waits on a
// disk or a network says so (may_block), and its calls are then made from the handler pool,
// never from the threads that carry the connections.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velorin::relay {

// Chunk bodies are shared and never changed once stored, so an answer can send one without
// copying it while the store moves on.
using ChunkData = std::shared_ptr<const std::string>;

struct ChunkKey {
    std::string session_id;
    std::string file_id;
    std::uint32_t index = 0;

    auto operator<=>(const ChunkKey&) const = default;
};

struct StoredMessage {
    std::uint64_t seq = 0;
    double received_at = 0.0;
    std::string sender;   // the posted `sender` text; empty when it had none
    std::string members;  // the posted members as JSON, without the enclosing braces
};
using MessagePtr = std::shared_ptr<const StoredMessage>;

// What stored items count against the byte caps besides their bytes: what the store spends on
// keeping them (measured on every store, the largest taken), so that a flood of empty chunks,
// empty messages or new mailboxes is bounded like one of full ones. A mailbox counts its own
// bookkeeping from its first message until it expires.
inline constexpr std::uint64_t CHUNK_BOOKKEEPING_BYTES = 512;
inline constexpr std::uint64_t MESSAGE_BOOKKEEPING_BYTES = 256;
inline constexpr std::uint64_t MAILBOX_BOOKKEEPING_BYTES = 1024;

// A file of 1 GiB sent in one piece (to a peer that cannot stream) is 1,024 sealed chunks of
// 1 MiB + 28 bytes: one session's default chunk quota holds it with room to spare.
inline constexpr std::uint64_t DEFAULT_MAX_SESSION_CHUNK_BYTES = 1025ULL * 1024 * 1024;

struct StorageLimits {
    std::size_t max_messages_per_mailbox = 10'000;
    std::uint64_t max_session_message_bytes = 64ULL * 1024 * 1024;
    std::uint64_t max_total_message_bytes = 1024ULL * 1024 * 1024;
    std::uint64_t max_session_chunk_bytes = DEFAULT_MAX_SESSION_CHUNK_BYTES;
    std::uint64_t max_total_chunk_bytes = 4ULL * 1024 * 1024 * 1024;
    std::chrono::steady_clock::duration expiry = std::chrono::hours(24);
    // The seq of the first message stored; 0 takes the wall clock in microseconds, so numbers go
    // on rising across a restart that lost the store (sessions ask for seq > the last one seen).
    std::uint64_t first_seq = 0;
};

// mailbox_full and session_full: this session's own quota; storage_full: the relay's total, or
// a store that cannot write any more (its disk is full).
enum class StoreResult { stored, mailbox_full, session_full, storage_full };

// full: the store refuses new messages and chunks whatever the quotas say (its disk is full);
// reading and deleting still work, and deleting is what makes room again.
enum class StorageState { ok, full };

struct AppendOutcome {
    StoreResult result = StoreResult::stored;
    std::uint64_t seq = 0;  // set when stored
};

// A store that cannot serve right now (its server is down, its disk failed). The relay answers
// 503 and goes on; the next request tries again.
struct StorageUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Told of messages and chunks that reach a store by another way than this relay's own calls,
// such as a store shared by several relays hearing of another one's writes. Called from any
// thread.
class ChangeListener {
  public:
    virtual ~ChangeListener() = default;
    // `sender` is the message's sender ("" when it had none), so that only askers who may see
    // it are woken.
    virtual void message_stored(const std::string& session_id, const std::string& sender) = 0;
    virtual void chunk_stored(const ChunkKey& key) = 0;
    // The feed of changes was away for a while (its node died, a failover): whatever changed
    // meanwhile was not told, so every waiting answer asks again.
    virtual void changes_missed() {}
};

// Every call may throw StorageUnavailable; the in-memory store never does.
class Storage {
  public:
    virtual ~Storage() = default;

    virtual bool may_block() const { return false; }

    // A store that only this relay writes to has nothing to tell (the relay wakes its own
    // waiting answers); a shared one passes the others' writes on to `listener` (null: stop).
    virtual void set_change_listener(ChangeListener* listener) { (void)listener; }

    // Gives the message the next seq: one counter for every mailbox, so a mailbox that expired
    // and came back still numbers above what its sessions saw.
    virtual AppendOutcome append_message(const std::string& session_id, std::string sender,
                                         std::string members, double received_at) = 0;
    // Whether a message of at least `cost` could be stored now: mailbox_full or storage_full
    // only when append_message would refuse it, so that a post can be refused before its body
    // is read. A mailbox whose delivered messages could make room counts as having room.
    virtual StoreResult message_room(const std::string& session_id, std::uint64_t cost) = 0;
    // Messages with seq > after, ascending, leaving out those whose sender is `exclude` (when
    // not empty): the lowest-numbered ones whose members come to at most `max_bytes` (at least
    // one, however large). `exclude` also names the asking client: what it is given counts as
    // delivered. The work is bounded by the answer, however many of the asker's own messages
    // lie between: a mailbox keeps its messages in runs of one sender, and a run of the asker's
    // is passed over whole.
    virtual std::vector<MessagePtr> messages_after(const std::string& session_id,
                                                   std::uint64_t after, const std::string& exclude,
                                                   std::size_t max_bytes) = 0;

    // Stores or replaces a chunk.
    virtual StoreResult put_chunk(const ChunkKey& key, ChunkData data) = 0;
    // The stored chunk or null; with `remove` it is gone from the store afterwards.
    virtual ChunkData get_chunk(const ChunkKey& key, bool remove) = 0;
    // False when no such chunk was stored.
    virtual bool delete_chunk(const ChunkKey& key) = 0;

    // Forgets chunks stored, and mailboxes last used, longer than the expiry ago, a batch at a
    // time, so that requests never wait on it for more than a few milliseconds.
    virtual void sweep() = 0;

    // Throws StorageUnavailable when the store cannot serve, so that a health check reports it.
    virtual void ping() {}
    virtual StorageState state() { return StorageState::ok; }

    virtual std::size_t chunk_count() const = 0;
    // Chunks and mailboxes this relay's sweeps forgot as expired, since the start.
    virtual std::uint64_t expired_count() const { return 0; }
    // The bytes stored chunks count against the caps (each at least CHUNK_BOOKKEEPING_BYTES).
    virtual std::uint64_t chunk_bytes() const = 0;
};

std::unique_ptr<Storage> make_memory_storage(StorageLimits limits);
// Costs against the byte caps, shared by every store.
inline std::uint64_t message_cost(std::size_t sender_bytes, std::size_t members_bytes) {
    return sender_bytes + members_bytes + MESSAGE_BOOKKEEPING_BYTES;
}
inline std::uint64_t chunk_cost(std::size_t bytes) {
    return bytes > CHUNK_BOOKKEEPING_BYTES ? bytes : CHUNK_BOOKKEEPING_BYTES;
}
// The seq a new store starts from: `limits.first_seq`, or the wall clock in microseconds.
inline std::uint64_t initial_seq(const StorageLimits& limits) {
    if (limits.first_seq != 0) {
        return limits.first_seq;
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
    return micros > 1 ? static_cast<std::uint64_t>(micros) : 1;
}

}  // namespace velorin::relay
