// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "relay/storage/storage.hpp"

namespace velorin::relay {
namespace {

using Clock = std::chrono::steady_clock;

// The sweep forgets at most this many chunks or mailboxes each time it holds the lock.
constexpr std::size_t SWEEP_BATCH = 512;
constexpr auto SWEEP_PAUSE = std::chrono::microseconds(50);

// `cost` is kept so that dropping the entry subtracts exactly what storing it added. The message
// is shared with readers, so one already handed out outlives its entry.
struct Entry {
    MessagePtr message;
    std::uint64_t cost = 0;
    bool delivered = false;  // handed to a client other than its sender
};

// Entries of one sender in a row: from the end of the run before to `end`.
struct Run {
    // Index one past the run's last entry: senders A, A, B give runs ending at 2 and 3.
    std::size_t end = 0;
    std::string sender;
};

struct Mailbox;
using MailboxMap = std::map<std::string, Mailbox>;

struct Mailbox {
    std::vector<Entry> entries;                       // by seq
    std::vector<Run> runs;                            // cover `entries` in order
    std::uint64_t bytes = MAILBOX_BOOKKEEPING_BYTES;  // its bookkeeping and the entries' costs
    std::size_t delivered = 0;                        // entries marked delivered
    Clock::time_point last_used;
    // Splicing a list keeps its iterators valid, so a mailbox moves to the back without a search
    // and this position still holds.
    std::list<MailboxMap::iterator>::iterator idle_position;  // in the order of last use
};

struct StoredChunk;
using ChunkMap = std::map<ChunkKey, StoredChunk>;

// The map entry and its node in the age list point at each other, so both must be made and erased
// together.
struct StoredChunk {
    ChunkData data;
    Clock::time_point stored_at;
    std::list<ChunkMap::iterator>::iterator age_position;  // in the order of storing
};

// Call after the entry is pushed, once per entry: a new run ends at the current size, and a run
// that continues grows by one.
void _append_to_runs(Mailbox& mailbox, const std::string& sender) {
    if (!mailbox.runs.empty() && mailbox.runs.back().sender == sender) {
        ++mailbox.runs.back().end;
    } else {
        mailbox.runs.push_back({mailbox.entries.size(), sender});
    }
}

// Needed after entries are erased, since every later index shifts and neighbours may merge: A, B,
// A without B becomes a single run ending at 2.
void _rebuild_runs(Mailbox& mailbox) {
    mailbox.runs.clear();
    for (std::size_t i = 0; i < mailbox.entries.size(); ++i) {
        const std::string& sender = mailbox.entries[i].message->sender;
        if (!mailbox.runs.empty() && mailbox.runs.back().sender == sender) {
            mailbox.runs.back().end = i + 1;
        } else {
            mailbox.runs.push_back({i + 1, sender});
        }
    }
}

class MemoryStorage final : public Storage {
  public:
    explicit MemoryStorage(StorageLimits limits)
        : limits_(limits), next_seq_(initial_seq(limits)) {}

    // Takes the live mailbox or makes one, frees delivered messages only if room is short, then
    // stores. A refused message uses up no seq.
    AppendOutcome append_message(const std::string& session_id, std::string sender,
                                 std::string members, double received_at) override {
        auto message = std::make_shared<StoredMessage>(
            StoredMessage{0, received_at, std::move(sender), std::move(members)});
        const std::uint64_t cost = message_cost(message->sender.size(), message->members.size());
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        auto it = _live_mailbox(session_id, now);
        if (it == mailboxes_.end()) {
            // Room is checked before the mailbox is made, so a refused first message leaves no
            // empty mailbox behind.
            if (const StoreResult room = _room(nullptr, cost); room != StoreResult::stored) {
                return {room, 0};
            }
            it = _new_mailbox(session_id);
        }
        Mailbox& mailbox = it->second;
        // Even an append that is refused below counts as use and puts off the mailbox's expiry.
        _touch(it, now);
        // Delivered messages stay until space is needed, whether the mailbox limit or the total is
        // short. The check after this one decides, as dropping them may still not free enough.
        if (_room(&mailbox, cost) != StoreResult::stored && mailbox.delivered > 0) {
            _drop_delivered(mailbox);
        }
        if (const StoreResult room = _room(&mailbox, cost); room != StoreResult::stored) {
            return {room, 0};
        }
        // The counter is shared by all mailboxes and moves under the lock, so seqs within a
        // mailbox rise, perhaps with gaps. messages_after relies on that order for its binary
        // search.
        message->seq = next_seq_++;
        mailbox.entries.push_back({message, cost, false});
        _append_to_runs(mailbox, message->sender);
        mailbox.bytes += cost;
        message_bytes_ += cost;
        return {StoreResult::stored, message->seq};
    }

    // A forecast that stores and drops nothing; append_message checks again, and its answer is the
    // one that counts.
    StoreResult message_room(const std::string& session_id, std::uint64_t cost) override {
        std::lock_guard lock(mutex_);
        const auto it = mailboxes_.find(session_id);
        if (it == mailboxes_.end() || _expired(it->second, Clock::now())) {
            // An expired mailbox is still in the total, but append_message would forget it first,
            // so its bytes are taken off here.
            const std::uint64_t freed = it == mailboxes_.end() ? 0 : it->second.bytes;
            return _room(nullptr, cost, message_bytes_ - freed);
        }
        // With a delivered entry to drop, the answer is yes without working out how much that
        // would free.
        return it->second.delivered > 0 ? StoreResult::stored : _room(&it->second, cost);
    }

    // Gives messages with a seq above `after`, oldest first, leaving out those sent by `exclude`.
    // Reading counts as use of the mailbox, and a reader that names itself in `exclude` also marks
    // what it gets as delivered.
    std::vector<MessagePtr> messages_after(const std::string& session_id, std::uint64_t after,
                                           const std::string& exclude,
                                           std::size_t max_bytes) override {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        std::vector<MessagePtr> found;
        const auto it = _live_mailbox(session_id, now);
        if (it == mailboxes_.end()) {
            return found;
        }
        _touch(it, now);
        Mailbox& mailbox = it->second;
        std::vector<Entry>& entries = mailbox.entries;
        // Index of the first entry past `after`: with seqs 5, 8, 9 and `after` 8 it is 2. If
        // nothing is newer it equals the size and the loop below does not run.
        std::size_t i =
            static_cast<std::size_t>(std::partition_point(entries.begin(), entries.end(),
                                                          [after](const Entry& entry) {
                                                              return entry.message->seq <= after;
                                                          }) -
                                     entries.begin());
        // The run that holds entry i.
        auto run = std::upper_bound(mailbox.runs.begin(), mailbox.runs.end(), i,
                                    [](std::size_t index, const Run& r) { return index < r.end; });
        std::uint64_t bytes = 0;
        while (i < entries.size()) {
            // The reader's own run is skipped in one step. Setting i to the run's end while moving
            // to the next run keeps i inside the run looked at.
            if (!exclude.empty() && run->sender == exclude) {
                i = run->end;
                ++run;
                continue;
            }
            for (; i < run->end; ++i) {
                Entry& entry = entries[i];
                bytes += entry.message->members.size();
                // The first message is returned even when it alone exceeds max_bytes, or the
                // reader could never get past it. With a limit of 100 and sizes 60 and 50, the sum
                // of 110 stops before the second.
                if (bytes > max_bytes && !found.empty()) {
                    return found;
                }
                // Without `exclude` the reader may be the sender, so nothing is marked. The flag
                // is tested first so that the count rises once per entry, however often it is
                // read.
                if (!exclude.empty() && !entry.delivered) {
                    entry.delivered = true;
                    ++mailbox.delivered;
                }
                found.push_back(entry.message);
            }
            ++run;
        }
        return found;
    }

    // Stores or replaces a chunk. `data` must not be null, and nothing is changed until both
    // limits have been passed.
    StoreResult put_chunk(const ChunkKey& key, ChunkData data) override {
        const auto now = Clock::now();
        const std::uint64_t cost = chunk_cost(data->size());
        std::lock_guard lock(mutex_);
        const auto existing = chunks_.find(key);
        const std::uint64_t replaced =
            existing == chunks_.end() ? 0 : chunk_cost(existing->second.data->size());
        const auto session = session_chunk_bytes_.find(key.session_id);
        const std::uint64_t session_bytes =
            session == session_chunk_bytes_.end() ? 0 : session->second;
        // Only the net growth counts: replacing a chunk of cost 100 by one of 150 in a session
        // holding 400 gives 450. The old cost is part of the session's sum, so the unsigned
        // subtraction cannot wrap.
        if (session_bytes - replaced + cost > limits_.max_session_chunk_bytes) {
            return StoreResult::session_full;
        }
        if (chunk_bytes_ - replaced + cost > limits_.max_total_chunk_bytes) {
            return StoreResult::storage_full;
        }
        chunk_bytes_ = chunk_bytes_ - replaced + cost;
        session_chunk_bytes_[key.session_id] = session_bytes - replaced + cost;
        if (existing == chunks_.end()) {
            // The list node needs the map iterator and the map entry needs the list position, so
            // the entry goes in with an empty position that is filled in next.
            const auto stored = chunks_.emplace(key, StoredChunk{std::move(data), now, {}}).first;
            stored->second.age_position = chunk_ages_.insert(chunk_ages_.end(), stored);
        } else {
            // A replaced chunk starts its life over: it gets a new time and moves to the back of
            // the age order.
            existing->second.data = std::move(data);
            existing->second.stored_at = now;
            chunk_ages_.splice(chunk_ages_.end(), chunk_ages_, existing->second.age_position);
        }
        return StoreResult::stored;
    }

    // An expired chunk is treated as absent even if no sweep has reached it. Reading does not
    // prolong a chunk's life, unlike a mailbox's.
    ChunkData get_chunk(const ChunkKey& key, bool remove) override {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        const auto it = chunks_.find(key);
        if (it == chunks_.end()) {
            return nullptr;
        }
        if (now - it->second.stored_at > limits_.expiry) {
            _erase_chunk(it);
            return nullptr;
        }
        // Taken before the erase, which destroys the map entry that holds it.
        ChunkData data = it->second.data;
        if (remove) {
            _erase_chunk(it);
        }
        return data;
    }

    // A chunk past its expiry but not yet removed still counts as present here.
    bool delete_chunk(const ChunkKey& key) override {
        std::lock_guard lock(mutex_);
        const auto it = chunks_.find(key);
        if (it == chunks_.end()) {
            return false;
        }
        _erase_chunk(it);
        return true;
    }

    // Both orders hold the oldest first, so each batch takes only what has expired. Between
    // batches the lock is let go long enough for the requests waiting on it to take it first.
    void sweep() override {
        // The lock_guard ends with the loop body, so the sleep in the loop header runs with the
        // mutex free.
        for (bool more = true; more; std::this_thread::sleep_for(SWEEP_PAUSE)) {
            const auto now = Clock::now();
            std::lock_guard lock(mutex_);
            std::size_t done = 0;
            while (done < SWEEP_BATCH && !chunk_ages_.empty() &&
                   now - chunk_ages_.front()->second.stored_at > limits_.expiry) {
                _erase_chunk(chunk_ages_.front());
                ++done;
            }
            // Mailboxes share the batch with chunks: after 500 expired chunks, at most 12
            // mailboxes are forgotten in this round.
            while (done < SWEEP_BATCH && !idle_order_.empty() &&
                   _expired(idle_order_.front()->second, now)) {
                _forget_mailbox(idle_order_.front());
                ++done;
            }
            // Counts only what sweeps remove, not what get_chunk or _live_mailbox finds expired on
            // its own.
            expired_.fetch_add(done, std::memory_order_relaxed);
            // A full batch means more may be waiting; a short one means both orders have run out
            // of expired items.
            more = done == SWEEP_BATCH;
        }
    }

    std::uint64_t expired_count() const override {
        // Read without the mutex; relaxed order is enough because no other data depends on this
        // number.
        return expired_.load(std::memory_order_relaxed);
    }

    std::size_t chunk_count() const override {
        std::lock_guard lock(mutex_);
        return chunks_.size();
    }

    std::uint64_t chunk_bytes() const override {
        std::lock_guard lock(mutex_);
        return chunk_bytes_;
    }

  private:
    bool _expired(const Mailbox& mailbox, Clock::time_point now) const {
        return now - mailbox.last_used > limits_.expiry;
    }

    // The session's mailbox unless it lay unused past the expiry (it is then forgotten).
    MailboxMap::iterator _live_mailbox(const std::string& session_id, Clock::time_point now) {
        auto it = mailboxes_.find(session_id);
        if (it != mailboxes_.end() && _expired(it->second, now)) {
            _forget_mailbox(it);
            // The iterator was invalidated by the erase, so it must be reset before it is
            // returned.
            it = mailboxes_.end();
        }
        return it;
    }

    // The caller must hold the mutex and _touch the mailbox before letting it go, since last_used
    // is not set here. The bookkeeping bytes enter the total now, the message's cost later.
    MailboxMap::iterator _new_mailbox(const std::string& session_id) {
        const auto it = mailboxes_.emplace(session_id, Mailbox{}).first;
        it->second.idle_position = idle_order_.insert(idle_order_.end(), it);
        message_bytes_ += it->second.bytes;
        return it;
    }

    // The time and the place in the idle order change together; sweep stops at the first mailbox
    // that has not expired and so needs them to agree.
    void _touch(MailboxMap::iterator it, Clock::time_point now) {
        it->second.last_used = now;
        idle_order_.splice(idle_order_.end(), idle_order_, it->second.idle_position);
    }

    // The byte count and list position are read from the mailbox, so the map entry must be erased
    // last.
    void _forget_mailbox(MailboxMap::iterator it) {
        message_bytes_ -= it->second.bytes;
        idle_order_.erase(it->second.idle_position);
        mailboxes_.erase(it);
    }

    // Room for a message of `cost` in `mailbox` (null: a mailbox not made yet, which brings
    // its own bookkeeping), with `total` message bytes stored in all.
    StoreResult _room(const Mailbox* mailbox, std::uint64_t cost) const {
        return _room(mailbox, cost, message_bytes_);
    }
    // Checks the mailbox's own limits first, so mailbox_full wins when both are exceeded. Reaching
    // a byte limit exactly is allowed, while the message count must still be below its limit.
    StoreResult _room(const Mailbox* mailbox, std::uint64_t cost, std::uint64_t total) const {
        const std::size_t count = mailbox ? mailbox->entries.size() : 0;
        const std::uint64_t held = mailbox ? mailbox->bytes : MAILBOX_BOOKKEEPING_BYTES;
        // A mailbox not made yet adds its bookkeeping to the total; for an existing one, `total`
        // already holds it.
        const std::uint64_t added = mailbox ? cost : cost + MAILBOX_BOOKKEEPING_BYTES;
        if (count >= limits_.max_messages_per_mailbox ||
            held + cost > limits_.max_session_message_bytes) {
            return StoreResult::mailbox_full;
        }
        if (total + added > limits_.max_total_message_bytes) {
            return StoreResult::storage_full;
        }
        return StoreResult::stored;
    }

    // Messages the peer already fetched are no longer needed; only a backlog of undelivered
    // ones fills a mailbox.
    void _drop_delivered(Mailbox& mailbox) {
        // The predicate runs exactly once for each entry, so it can also do the subtraction from
        // both sums.
        std::erase_if(mailbox.entries, [&](const Entry& entry) {
            if (entry.delivered) {
                mailbox.bytes -= entry.cost;
                message_bytes_ -= entry.cost;
            }
            return entry.delivered;
        });
        mailbox.delivered = 0;
        _rebuild_runs(mailbox);
    }

    // Undoes the accounting of put_chunk. The iterator is passed by value, so a caller may hand in
    // the front of chunk_ages_ although that node is erased here.
    void _erase_chunk(ChunkMap::iterator it) {
        const std::uint64_t cost = chunk_cost(it->second.data->size());
        chunk_bytes_ -= cost;
        const auto session = session_chunk_bytes_.find(it->first.session_id);
        session->second -= cost;
        // Dropping the sum at zero keeps the map from growing with sessions that have no chunks
        // left.
        if (session->second == 0) {
            session_chunk_bytes_.erase(session);
        }
        chunk_ages_.erase(it->second.age_position);
        chunks_.erase(it);
    }

    const StorageLimits limits_;
    // Guards all the members below except expired_, which is atomic.
    mutable std::mutex mutex_;
    MailboxMap mailboxes_;
    std::list<MailboxMap::iterator> idle_order_;  // least recently used first
    ChunkMap chunks_;
    std::list<ChunkMap::iterator> chunk_ages_;  // oldest first
    std::map<std::string, std::uint64_t> session_chunk_bytes_;
    std::uint64_t chunk_bytes_ = 0;
    std::uint64_t message_bytes_ = 0;  // every mailbox's bytes
    std::uint64_t next_seq_;           // under mutex_
    std::atomic<std::uint64_t> expired_{0};
};

}  // namespace

std::unique_ptr<Storage> make_memory_storage(StorageLimits limits) {
    return std::make_unique<MemoryStorage>(limits);
}

}  // namespace velorin::relay
