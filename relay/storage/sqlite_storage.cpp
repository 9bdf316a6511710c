// SPDX-License-Identifier: Apache-2.0
#include "relay/storage/sqlite_storage.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "relay/storage/disk_reserve.hpp"
#include "relay/storage/sqlite_database.hpp"
#include "relay/storage/sqlite_runs.hpp"
#include "relay/storage/sqlite_schema.hpp"

namespace velorin::relay {
namespace {

using sqlite::Database;
using sqlite::DiskFull;
using sqlite::Statement;
using sqlite::Transaction;

// The database grows only while the disk keeps this much free beyond it: the journal of the
// deletes that free space, and the checkpoints that write it back, need room of their own.
constexpr std::uint64_t DISK_MARGIN_BYTES = 2 * DiskReserve::RESERVE_BYTES;
// A full store takes new data again once deletes made this much room in it.
constexpr std::uint64_t ROOM_AFTER_FULL_BYTES = 4 * 1024 * 1024;
// The page budget follows the disk's free space at most this often.
constexpr auto BUDGET_INTERVAL = std::chrono::milliseconds(250);

// What one round of the sweep deletes at most before it lets requests in again.
constexpr std::size_t SWEEP_CHUNKS = 256;
constexpr std::uint64_t SWEEP_MESSAGES = 2000;
// Slept with the mutex released, between two batches.
constexpr auto SWEEP_PAUSE = std::chrono::microseconds(50);

// Wall-clock time, because these stamps are stored in the database and compared again after a
// restart, which a steady clock does not allow.
std::int64_t _unix_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// SQLite integers are signed. A negative one counts as 0 here, as a plain cast would turn it into
// a huge size or count.
std::uint64_t _unsigned_or_zero(std::int64_t value) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, value));
}

// Keeps values below 2^63 as they are; a larger one would turn negative and be read back as 0 by
// _unsigned_or_zero.
std::int64_t _to_sqlite_integer(std::uint64_t value) {
    return static_cast<std::int64_t>(value);
}

// Lets the schema be set up within the member initializers: after the connection is open, but
// before the first statement that names a table is prepared.
Database& _prepared(Database& db) {
    sqlite::prepare_schema(db);
    return db;
}

// A store of messages and chunks on one SQLite connection, with one mutex around the connection,
// its statements and the counters. Quotas are checked against totals held in memory, which are
// loaded at the start and changed only after the matching write has succeeded, so a write that
// throws leaves them true. When a write finds no room, full_ makes the adding calls refuse until
// _writable sees enough room again, while deletes go through _freeing, which can fall back on the
// reserve.
class SqliteStorage final : public Storage {
  public:
    SqliteStorage(const std::string& path, StorageLimits limits)
        : limits_(limits),
          expiry_ms_(std::chrono::duration_cast<std::chrono::milliseconds>(limits.expiry).count()),
          db_(path),
          reserve_(path + "-reserve"),
          find_mailbox_(_prepared(db_),
                        "SELECT last_used_ms, bytes, count FROM mailboxes WHERE session_id = ?1"),
          save_mailbox_(db_,
                        "INSERT INTO mailboxes(session_id, last_used_ms, bytes, count) "
                        "VALUES(?1, ?2, ?3, ?4) ON CONFLICT(session_id) DO UPDATE SET "
                        "last_used_ms = ?2, bytes = ?3, count = ?4"),
          drop_mailbox_(db_, "DELETE FROM mailboxes WHERE session_id = ?1"),
          drop_messages_(db_, "DELETE FROM messages WHERE session_id = ?1"),
          any_delivered_(db_,
                         "SELECT 1 FROM messages WHERE session_id = ?1 AND delivered = 1 LIMIT 1"),
          delivered_(db_, "SELECT seq, cost FROM messages WHERE session_id = ?1 AND delivered = 1"),
          drop_message_(db_, "DELETE FROM messages WHERE seq = ?1"),
          insert_message_(db_,
                          "INSERT INTO messages(seq, session_id, sender, received_at, cost, "
                          "delivered, members) VALUES(?1, ?2, ?3, ?4, ?5, 0, ?6)"),
          messages_between_(db_,
                            "SELECT seq, sender, received_at, members FROM messages "
                            "WHERE session_id = ?1 AND seq > ?2 AND seq <= ?3 ORDER BY seq"),
          mark_delivered_(db_,
                          "UPDATE messages SET delivered = 1 WHERE seq = ?1 AND delivered = 0"),
          save_seq_(db_,
                    "INSERT INTO counters(name, value) VALUES('next_seq', ?1) "
                    "ON CONFLICT(name) DO UPDATE SET value = ?1"),
          runs_(db_),
          find_chunk_(db_,
                      "SELECT stored_ms, cost FROM chunks "
                      "WHERE session_id = ?1 AND file_id = ?2 AND idx = ?3"),
          read_chunk_(db_,
                      "SELECT stored_ms, cost, data FROM chunks "
                      "WHERE session_id = ?1 AND file_id = ?2 AND idx = ?3"),
          save_chunk_(db_,
                      "INSERT INTO chunks(session_id, file_id, idx, stored_ms, cost, data) "
                      "VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(session_id, file_id, idx) "
                      "DO UPDATE SET stored_ms = ?4, cost = ?5, data = ?6"),
          drop_chunk_(db_,
                      "DELETE FROM chunks WHERE session_id = ?1 AND file_id = ?2 AND idx = ?3"),
          expired_chunks_(db_,
                          "SELECT session_id, file_id, idx, cost FROM chunks WHERE stored_ms < ?1 "
                          "LIMIT ?2"),
          expired_mailboxes_(db_,
                             "SELECT session_id, count FROM mailboxes WHERE last_used_ms < ?1 "
                             "LIMIT ?2"),
          free_pages_(db_, "PRAGMA freelist_count"),
          page_count_(db_, "PRAGMA page_count"),
          max_page_count_(db_, "PRAGMA max_page_count") {
        _load_counters();
        Statement page_size(db_, "PRAGMA page_size");
        // The floor is SQLite's smallest page size; it also keeps the division by page_bytes_ in
        // _follow_disk from ever meeting a zero.
        page_bytes_ = std::max<std::uint64_t>(512, _pragma(page_size));
    }

    bool may_block() const override { return true; }

    // Forgetting an expired mailbox, dropping delivered messages, the insert, its run and the next
    // seq all share one transaction. When the disk fills up midway, all of it is rolled back and
    // the totals in memory have not moved yet.
    AppendOutcome append_message(const std::string& session_id, std::string sender,
                                 std::string members, double received_at) override {
        const std::uint64_t cost = message_cost(sender.size(), members.size());
        const std::int64_t now = _unix_now_ms();
        std::lock_guard lock(mutex_);
        if (!_writable()) {
            return {StoreResult::storage_full, 0};
        }
        try {
            Transaction transaction(db_);
            Mailbox mailbox = _live_mailbox(session_id, now);
            StoreResult room = _room(mailbox, cost);
            // Delivered messages are kept until their room is needed, be it in the mailbox or in
            // the whole store; then all of the mailbox's delivered ones go and the room is judged
            // again.
            if (room != StoreResult::stored && mailbox.exists && _has_delivered(session_id)) {
                _drop_delivered(session_id, mailbox);
                room = _room(mailbox, cost);
            }
            std::uint64_t seq = 0;
            if (room == StoreResult::stored) {
                if (!mailbox.exists) {
                    // Carries `freed` over from an expired mailbox that was just forgotten, so
                    // that its bytes still leave the total after the commit. The new mailbox's
                    // bookkeeping counts both as held and as added.
                    mailbox = Mailbox{true, MAILBOX_BOOKKEEPING_BYTES, 0, mailbox.freed,
                                      MAILBOX_BOOKKEEPING_BYTES};
                }
                seq = next_seq_;
                insert_message_.bind(1, _to_sqlite_integer(seq))
                    .bind(2, session_id)
                    .bind(3, sender)
                    .bind(4, received_at)
                    .bind(5, _to_sqlite_integer(cost))
                    .bind(6, members)
                    .run();
                // Runs need seqs that rise within a session; next_seq_ gives that, as it only
                // grows.
                runs_.add(session_id, static_cast<std::int64_t>(seq), sender);
                // Saved along with the message, so that a restart does not hand the same seq out
                // again even if the message has been deleted by then.
                save_seq_.bind(1, _to_sqlite_integer(seq + 1)).run();
                mailbox.bytes += cost;
                mailbox.added += cost;
                ++mailbox.count;
            }
            // Also reached when the message was refused: delivered messages may have been dropped,
            // and the attempt counts as a use of the mailbox.
            if (mailbox.exists) {
                _save_mailbox(session_id, mailbox, now);
            }
            transaction.commit();
            message_bytes_ = message_bytes_ - mailbox.freed + mailbox.added;
            // A seq of 0 stands for nothing stored, and the caller gets it together with the
            // reason.
            if (seq != 0) {
                next_seq_ = seq + 1;
            }
            return {room, seq};
        } catch (const DiskFull&) {
            full_ = true;
            return {StoreResult::storage_full, 0};
        }
    }

    // Forecasts what append_message would answer, without writing. The lock is let go afterwards,
    // so the room may be gone by the time of the append.
    StoreResult message_room(const std::string& session_id, std::uint64_t cost) override {
        const std::int64_t now = _unix_now_ms();
        std::lock_guard lock(mutex_);
        if (!_writable()) {
            return StoreResult::storage_full;
        }
        Mailbox mailbox = _read_mailbox(session_id);
        if (mailbox.exists && now - mailbox.last_used > expiry_ms_) {
            // The same view that _live_mailbox gives of an expired mailbox, but the rows stay
            // where they are.
            mailbox = Mailbox{false, 0, 0, mailbox.bytes, 0};
        }
        // An append could drop the delivered messages, so the answer is `stored` without working
        // out how much room that would give; append_message makes the final check.
        if (mailbox.exists && _has_delivered(session_id)) {
            return StoreResult::stored;
        }
        return _room(mailbox, cost);
    }

    std::vector<MessagePtr> messages_after(const std::string& session_id, std::uint64_t after,
                                           const std::string& exclude,
                                           std::size_t max_bytes) override {
        const std::int64_t now = _unix_now_ms();
        std::lock_guard lock(mutex_);
        std::vector<MessagePtr> found;
        // A session without a mailbox is answered before a write transaction is begun.
        if (!_read_mailbox(session_id).exists) {
            return found;
        }
        // What is found is answered even when the disk has no room left to note that the
        // mailbox was used or that its messages were delivered.
        try {
            Transaction transaction(db_);
            Mailbox mailbox = _live_mailbox(session_id, now);
            if (mailbox.exists) {
                Answer answer{found, 0, max_bytes, false};
                // With no sender to exclude, one pass reads the whole range and marks nothing, so
                // this read does not make messages eligible for _drop_delivered.
                if (exclude.empty()) {
                    _gather(session_id, static_cast<std::int64_t>(after),
                            std::numeric_limits<std::int64_t>::max(), answer);
                } else {
                    _gather_not_from(session_id, static_cast<std::int64_t>(after), exclude, answer);
                    // Marked only after the gathering: `found` then holds just what is handed out,
                    // and a message that did not fit stays undelivered.
                    for (const MessagePtr& message : found) {
                        mark_delivered_.bind(1, _to_sqlite_integer(message->seq)).run();
                    }
                }
                _save_mailbox(session_id, mailbox, now);
            }
            transaction.commit();
            // Nonzero only when the mailbox had expired and was forgotten in this call.
            message_bytes_ -= mailbox.freed;
        } catch (const DiskFull&) {
            full_ = true;
        }
        return found;
    }

    // Storing under a key that is already there replaces the chunk. The upsert is a single
    // statement and so commits by itself; the totals follow once it has succeeded.
    StoreResult put_chunk(const ChunkKey& key, ChunkData data) override {
        const std::uint64_t cost = chunk_cost(data->size());
        const std::int64_t now = _unix_now_ms();
        std::lock_guard lock(mutex_);
        if (!_writable()) {
            return StoreResult::storage_full;
        }
        // The old chunk's cost is taken off before the limits are checked: a session holding 900
        // that replaces a chunk of 300 with one of 400 is measured at 1000, not 1300. An expired
        // chunk still counts until something deletes it.
        const auto existing = _stored_chunk_cost(key);
        const std::uint64_t replaced = existing.value_or(0);
        const auto session = session_chunk_bytes_.find(key.session_id);
        const std::uint64_t session_bytes =
            session == session_chunk_bytes_.end() ? 0 : session->second;
        if (session_bytes - replaced + cost > limits_.max_session_chunk_bytes) {
            return StoreResult::session_full;
        }
        if (chunk_bytes_ - replaced + cost > limits_.max_total_chunk_bytes) {
            return StoreResult::storage_full;
        }
        try {
            _bind_key(save_chunk_, key)
                .bind(4, now)
                .bind(5, _to_sqlite_integer(cost))
                .bind_blob(6, *data)
                .run();
        } catch (const DiskFull&) {
            full_ = true;
            return StoreResult::storage_full;
        }
        if (!existing) {
            ++chunk_count_;
        }
        chunk_bytes_ = chunk_bytes_ - replaced + cost;
        session_chunk_bytes_[key.session_id] = session_bytes - replaced + cost;
        return StoreResult::stored;
    }

    // Gives null for a chunk that is missing or expired. An expired one is deleted on the way,
    // whatever `remove` says.
    ChunkData get_chunk(const ChunkKey& key, bool remove) override {
        const std::int64_t now = _unix_now_ms();
        std::lock_guard lock(mutex_);
        _bind_key(read_chunk_, key);
        if (!read_chunk_.step()) {
            return nullptr;
        }
        const bool expired = now - read_chunk_.integer(0) > expiry_ms_;
        const auto cost = _unsigned_or_zero(read_chunk_.integer(1));
        auto data = expired ? nullptr : std::make_shared<const std::string>(read_chunk_.text(2));
        // The data is copied by now; the reset ends the read before the delete below and frees the
        // statement for its next bind.
        read_chunk_.reset();
        if (expired || remove) {
            try {
                _freeing([&] { _erase_chunk(key, cost); });
            } catch (const DiskFull&) {
                // Still answered; the chunk stays until it expires or is deleted.
            }
        }
        return data;
    }

    // Does not look at the age, so an expired chunk that no sweep has reached yet still gives
    // true. If the delete finds no room even after the reserve is given up, DiskFull goes on to
    // the caller.
    bool delete_chunk(const ChunkKey& key) override {
        std::lock_guard lock(mutex_);
        // The cost is read first because the totals need it once the row is gone.
        const auto cost = _stored_chunk_cost(key);
        if (!cost) {
            return false;
        }
        _freeing([&] { _erase_chunk(key, *cost); });
        return true;
    }

    // A batch at a time; between batches the lock is let go long enough for the requests
    // waiting on it to take it first.
    void sweep() override {
        // The lock belongs to the loop body, so it is released before the sleep in the loop header
        // runs.
        for (bool more = true; more; std::this_thread::sleep_for(SWEEP_PAUSE)) {
            std::lock_guard lock(mutex_);
            try {
                // The cutoff is worked out anew for each batch, so a long sweep also takes what
                // expires meanwhile.
                _freeing([&] { more = _sweep_once(_unix_now_ms() - expiry_ms_); });
            } catch (const DiskFull&) {
                return;  // the next round tries again
            }
        }
    }

    // Not a plain read: asking may refresh the page budget and end the full state.
    StorageState state() override {
        std::lock_guard lock(mutex_);
        return _writable() ? StorageState::ok : StorageState::full;
    }

    std::size_t chunk_count() const override {
        std::lock_guard lock(mutex_);
        return chunk_count_;
    }

    std::uint64_t chunk_bytes() const override {
        std::lock_guard lock(mutex_);
        return chunk_bytes_;
    }

    // Counts the chunks and mailboxes deleted by sweeps, not those dropped when a request came
    // upon them. It is atomic, so reading it does not wait for a sweep that holds the mutex.
    std::uint64_t expired_count() const override {
        return expired_.load(std::memory_order_relaxed);
    }

  private:
    // A mailbox row as one call sees it, plus what that call changes. `freed` and `added` are not
    // stored; they collect the change to message_bytes_ until the transaction has committed.
    struct Mailbox {
        bool exists = false;
        // Includes MAILBOX_BOOKKEEPING_BYTES, so an empty mailbox is not at 0.
        std::uint64_t bytes = 0;
        std::uint64_t count = 0;
        std::uint64_t freed = 0;  // message bytes given back to the total in this call
        std::uint64_t added = 0;  // message bytes taken from it
        std::int64_t last_used = 0;
    };

    // Rebuilds the totals in memory from the tables, which hold the truth across restarts.
    void _load_counters() {
        Statement seq(db_, "SELECT value FROM counters WHERE name = 'next_seq'");
        next_seq_ = initial_seq(limits_);
        if (seq.step()) {
            // The higher of the two wins, so the numbering never falls back below what was saved.
            next_seq_ = std::max(next_seq_, _unsigned_or_zero(seq.integer(0)));
            seq.reset();
        }
        // Sums the mailbox rows rather than the messages, so the bookkeeping is included. COALESCE
        // turns the NULL sum of an empty table into 0, and an aggregate like this gives exactly
        // one row.
        Statement messages(db_, "SELECT COALESCE(SUM(bytes), 0) FROM mailboxes");
        messages.step();
        message_bytes_ = _unsigned_or_zero(messages.integer(0));
        messages.reset();
        Statement chunks(db_,
                         "SELECT session_id, COUNT(*), SUM(cost) FROM chunks GROUP BY session_id");
        while (chunks.step()) {
            const auto bytes = _unsigned_or_zero(chunks.integer(2));
            session_chunk_bytes_[chunks.text(0)] = bytes;
            chunk_count_ += _unsigned_or_zero(chunks.integer(1));
            chunk_bytes_ += bytes;
        }
    }

    // False while the store is full: writes that add are refused until deletes made room in it.
    bool _writable() {
        // The budget is brought up to date first, since the room measured next depends on it.
        _follow_disk();
        // Asking for a good stretch of room keeps the store from flipping between full and
        // writable with each small delete. With pages of 4096 bytes it takes 1024 of them: 600
        // free pages and 500 the file may still grow by are enough.
        if (full_ && _room_bytes() >= ROOM_AFTER_FULL_BYTES) {
            full_ = false;
        }
        return !full_;
    }

    // Reads the first column of a one-row answer; no row counts as 0.
    std::uint64_t _pragma(Statement& statement) {
        const std::uint64_t value = statement.step() ? _unsigned_or_zero(statement.integer(0)) : 0;
        statement.reset();
        return value;
    }

    // Free pages inside the database (deletes leave them; the file keeps its size) and pages
    // the budget still lets it grow by.
    std::uint64_t _room_bytes() {
        const std::uint64_t pages = _pragma(page_count_);
        const std::uint64_t budget = _pragma(max_page_count_);
        // page_count includes the free pages, so no page is counted twice. The comparison keeps
        // the unsigned difference from wrapping.
        return (_pragma(free_pages_) + (budget > pages ? budget - pages : 0)) * page_bytes_;
    }

    // The page budget: the database may grow into the disk's free space less a margin, so that
    // it never takes the room that deleting needs. A reserve file given up is made again.
    void _follow_disk() {
        const auto now = std::chrono::steady_clock::now();
        // This runs ahead of each adding write, so between checks the earlier budget simply stays
        // in force.
        if (now - budget_checked_ < BUDGET_INTERVAL) {
            return;
        }
        budget_checked_ = now;
        // Made again before the free space is measured, so that the budget does not promise the
        // room the reserve takes back.
        reserve_.restore();
        const std::uint64_t free = reserve_.free_disk_bytes();
        // With 40 MiB free beyond the margin and pages of 4096 bytes, the file may grow by 10240
        // pages. With no more than the margin free, the budget equals the present size and new
        // data fits only into free pages.
        const std::uint64_t growth = free > DISK_MARGIN_BYTES ? free - DISK_MARGIN_BYTES : 0;
        const std::uint64_t budget = _pragma(page_count_) + growth / page_bytes_;
        db_.exec(("PRAGMA max_page_count = " + std::to_string(budget)).c_str());
    }

    // Runs `free`, a write that frees space; when the disk has no room even for that, once more
    // after giving up the reserve.
    template <class Free>
    void _freeing(Free free) {
        // `free` may run twice, so it must leave the counters alone until its write has succeeded.
        // A second DiskFull goes to the caller.
        try {
            free();
        } catch (const DiskFull&) {
            full_ = true;
            // Without a reserve to give up, another try would meet the same full disk.
            if (!reserve_.release()) {
                throw;
            }
            free();
        }
    }

    // A session without a row gives a mailbox with exists = false and zeros.
    Mailbox _read_mailbox(const std::string& session_id) {
        Mailbox mailbox;
        find_mailbox_.bind(1, session_id);
        if (find_mailbox_.step()) {
            mailbox.exists = true;
            mailbox.last_used = find_mailbox_.integer(0);
            mailbox.bytes = _unsigned_or_zero(find_mailbox_.integer(1));
            mailbox.count = _unsigned_or_zero(find_mailbox_.integer(2));
            find_mailbox_.reset();
        }
        return mailbox;
    }

    // The mailbox of a session, forgotten first when it lay unused past the expiry. Call inside
    // a transaction.
    Mailbox _live_mailbox(const std::string& session_id, std::int64_t now) {
        Mailbox mailbox = _read_mailbox(session_id);
        // Exactly at the expiry a mailbox still lives; it takes one millisecond more.
        if (mailbox.exists && now - mailbox.last_used > expiry_ms_) {
            _forget_mailbox(session_id);
            // The old size moves into `freed`: an expired mailbox of 9000 bytes comes back as
            // missing, with 0 held and 9000 freed. The caller takes those off the total after its
            // commit.
            mailbox = Mailbox{false, 0, 0, mailbox.bytes, 0};
        }
        return mailbox;
    }

    // Needs the caller's transaction to keep the three deletes together, and leaves message_bytes_
    // to the caller. The session's chunks stay and expire by their own age.
    void _forget_mailbox(const std::string& session_id) {
        drop_messages_.bind(1, session_id).run();
        runs_.forget(session_id);
        drop_mailbox_.bind(1, session_id).run();
    }

    // Stamps the mailbox as used at `now`, which is what puts off its expiry.
    void _save_mailbox(const std::string& session_id, const Mailbox& mailbox, std::int64_t now) {
        save_mailbox_.bind(1, session_id)
            .bind(2, now)
            .bind(3, _to_sqlite_integer(mailbox.bytes))
            .bind(4, _to_sqlite_integer(mailbox.count))
            .run();
    }

    // Room for a message of `cost`; a mailbox not made yet brings its own bookkeeping.
    StoreResult _room(const Mailbox& mailbox, std::uint64_t cost) const {
        const std::uint64_t held = mailbox.exists ? mailbox.bytes : MAILBOX_BOOKKEEPING_BYTES;
        const std::uint64_t added = mailbox.exists ? cost : cost + MAILBOX_BOOKKEEPING_BYTES;
        // The count is checked before the message is added: with a limit of 3, a mailbox holding 2
        // takes one more and then refuses. The mailbox's own limits come first, so mailbox_full is
        // the answer when the store's total is exceeded too.
        if (mailbox.count >= limits_.max_messages_per_mailbox ||
            held + cost > limits_.max_session_message_bytes) {
            return StoreResult::mailbox_full;
        }
        // Bytes freed in this call are still in message_bytes_, which changes only after the
        // commit, so they are taken off here.
        if (message_bytes_ - mailbox.freed + added > limits_.max_total_message_bytes) {
            return StoreResult::storage_full;
        }
        return StoreResult::stored;
    }

    bool _has_delivered(const std::string& session_id) {
        any_delivered_.bind(1, session_id);
        const bool any = any_delivered_.step();
        if (any) {
            any_delivered_.reset();
        }
        return any;
    }

    // Messages the peer already fetched are no longer needed; only a backlog of undelivered
    // ones fills a mailbox.
    void _drop_delivered(const std::string& session_id, Mailbox& mailbox) {
        // Listed first and deleted afterwards, so that no row vanishes from under the query that
        // is still stepping through them.
        std::vector<std::pair<std::int64_t, std::uint64_t>> dropped;
        delivered_.bind(1, session_id);
        while (delivered_.step()) {
            dropped.emplace_back(delivered_.integer(0), _unsigned_or_zero(delivered_.integer(1)));
        }
        for (const auto& [seq, cost] : dropped) {
            // The row goes before the run is looked at, because MessageRuns::remove keeps a run
            // that still has a message.
            drop_message_.bind(1, seq).run();
            runs_.remove(session_id, seq);
            // Only the caller's copy changes here; the caller saves it within the same
            // transaction.
            mailbox.bytes -= cost;
            mailbox.freed += cost;
            --mailbox.count;
        }
    }

    // A mailbox answer being gathered: the lowest-numbered messages up to `max_bytes`.
    struct Answer {
        // Refers to the caller's vector, so what was gathered survives a rollback.
        std::vector<MessagePtr>& found;
        std::uint64_t bytes;
        std::size_t max_bytes;
        bool full;  // a message did not fit: the answer is complete
    };

    // Adds the messages with after < seq <= last while they fit.
    void _gather(const std::string& session_id, std::int64_t after, std::int64_t last,
                 Answer& answer) {
        messages_between_.bind(1, session_id).bind(2, after).bind(3, last);
        while (messages_between_.step()) {
            auto message = std::make_shared<StoredMessage>();
            message->members = messages_between_.text(3);
            answer.bytes += message->members.size();
            // The first message of an answer goes in whatever its size, or a message above the
            // limit would block the mailbox for good. With a limit of 1000, sizes 600 and 500 give
            // only the first, while a lone 5000 is still returned.
            if (answer.bytes > answer.max_bytes && !answer.found.empty()) {
                // Stopped in mid-result, so the reset is needed before the next bind.
                messages_between_.reset();
                answer.full = true;
                return;
            }
            message->seq = _unsigned_or_zero(messages_between_.integer(0));
            message->sender = messages_between_.text(1);
            message->received_at = messages_between_.real(2);
            answer.found.push_back(std::move(message));
        }
    }

    // Run by run: a run of the asker's own messages is passed over with one step.
    void _gather_not_from(const std::string& session_id, std::int64_t after,
                          const std::string& exclude, Answer& answer) {
        std::int64_t cursor = after;
        runs_.walk(session_id, after,
                   [&](std::int64_t first, std::int64_t last, const std::string& sender) {
                       if (sender != exclude) {
                           // _gather leaves out its lower bound, hence first - 1. With after = 5,
                           // a run 4-8 is read from above max(5, 3) = 5, giving 6 to 8; a
                           // following run 12-14 is read from above max(8, 11) = 11.
                           _gather(session_id, std::max(cursor, first - 1), last, answer);
                       }
                       cursor = last;
                       // False ends the walk, so no later run is read once a message did not fit.
                       return !answer.full;
                   });
    }

    // One batch of expired chunks and mailboxes in one transaction; true when there may be more.
    bool _sweep_once(std::int64_t cutoff) {
        // Rows are listed before they are deleted, and the totals change only after the commit. A
        // batch that fails for lack of room is therefore undone whole, and _freeing can run it
        // again.
        Transaction transaction(db_);
        std::vector<std::pair<ChunkKey, std::uint64_t>> chunks;
        // The strict comparison with the cutoff matches get_chunk: stored_ms < now - expiry is the
        // same as an age above the expiry.
        expired_chunks_.bind(1, cutoff).bind(2, static_cast<std::int64_t>(SWEEP_CHUNKS));
        while (expired_chunks_.step()) {
            chunks.push_back({ChunkKey{expired_chunks_.text(0), expired_chunks_.text(1),
                                       static_cast<std::uint32_t>(expired_chunks_.integer(2))},
                              _unsigned_or_zero(expired_chunks_.integer(3))});
        }
        // A mailbox is forgotten with all its messages: the batch ends once it holds enough.
        std::vector<std::string> mailboxes;
        std::uint64_t messages = 0;
        bool more_mailboxes = false;
        expired_mailboxes_.bind(1, cutoff).bind(2, static_cast<std::int64_t>(SWEEP_CHUNKS));
        while (expired_mailboxes_.step()) {
            // Checked before a mailbox is taken, so the last one may pass the limit: with 1500,
            // 900 and 10 messages the sum goes to 1501, then 2402, and the third waits for the
            // next batch.
            if (messages >= SWEEP_MESSAGES) {
                more_mailboxes = true;
                expired_mailboxes_.reset();
                break;
            }
            mailboxes.push_back(expired_mailboxes_.text(0));
            // The extra 1 stands for the mailbox's own row, so empty mailboxes use up the batch
            // too.
            messages += _unsigned_or_zero(expired_mailboxes_.integer(1)) + 1;
        }
        for (const auto& [key, cost] : chunks) {
            _bind_key(drop_chunk_, key).run();
        }
        std::uint64_t freed = 0;
        for (const std::string& session_id : mailboxes) {
            // The size has to be read before the row that holds it is deleted.
            freed += _read_mailbox(session_id).bytes;
            _forget_mailbox(session_id);
        }
        transaction.commit();
        for (const auto& [key, cost] : chunks) {
            _forget_chunk_cost(key.session_id, cost);
        }
        message_bytes_ -= freed;
        expired_.fetch_add(chunks.size() + mailboxes.size(), std::memory_order_relaxed);
        // A batch filled to its limit may have left some behind. If there were exactly that many,
        // the next round finds nothing and ends the sweep.
        return chunks.size() == SWEEP_CHUNKS || mailboxes.size() == SWEEP_CHUNKS || more_mailboxes;
    }

    // Relies on each chunk statement having session, file and index as its parameters 1 to 3;
    // further ones start at 4.
    static Statement& _bind_key(Statement& statement, const ChunkKey& key) {
        return statement.bind(1, key.session_id)
            .bind(2, key.file_id)
            .bind(3, _to_sqlite_integer(key.index));
    }

    // Gives nothing for a missing chunk, which put_chunk and delete_chunk must tell from a chunk
    // with a cost. Its age plays no part.
    std::optional<std::uint64_t> _stored_chunk_cost(const ChunkKey& key) {
        _bind_key(find_chunk_, key);
        if (!find_chunk_.step()) {
            return std::nullopt;
        }
        const auto cost = _unsigned_or_zero(find_chunk_.integer(1));
        find_chunk_.reset();
        return cost;
    }

    // The delete comes first: if it throws, the totals still count the chunk that is still there.
    void _erase_chunk(const ChunkKey& key, std::uint64_t cost) {
        _bind_key(drop_chunk_, key).run();
        _forget_chunk_cost(key.session_id, cost);
    }

    // Call once for each deleted chunk that the totals include; its session must have an entry in
    // the map.
    void _forget_chunk_cost(const std::string& session_id, std::uint64_t cost) {
        --chunk_count_;
        chunk_bytes_ -= cost;
        const auto session = session_chunk_bytes_.find(session_id);
        session->second -= cost;
        // Emptied sessions leave the map, or it would grow with each session that ever stored a
        // chunk.
        if (session->second == 0) {
            session_chunk_bytes_.erase(session);
        }
    }

    const StorageLimits limits_;
    const std::int64_t expiry_ms_;
    mutable std::mutex mutex_;  // guards the connection, its statements and the counters
    // Members are built in this order and destroyed in reverse, so the connection opens before any
    // statement is prepared and closes after all are gone.
    Database db_;
    DiskReserve reserve_;
    // find_mailbox_ has to stay the first statement, because its initializer sets up the schema
    // the others need.
    Statement find_mailbox_, save_mailbox_, drop_mailbox_, drop_messages_, any_delivered_,
        delivered_, drop_message_, insert_message_, messages_between_, mark_delivered_, save_seq_;
    sqlite::MessageRuns runs_;
    Statement find_chunk_, read_chunk_, save_chunk_, drop_chunk_, expired_chunks_,
        expired_mailboxes_, free_pages_, page_count_, max_page_count_;
    std::uint64_t page_bytes_ = 4096;
    std::chrono::steady_clock::time_point budget_checked_;
    std::uint64_t next_seq_ = 1;
    // The sum of `bytes` over all mailboxes, bookkeeping included.
    std::uint64_t message_bytes_ = 0;
    std::atomic<std::uint64_t> expired_{0};
    std::uint64_t chunk_bytes_ = 0;
    std::size_t chunk_count_ = 0;
    // The cost of the stored chunks by session; a session without chunks has no entry.
    std::unordered_map<std::string, std::uint64_t> session_chunk_bytes_;
    bool full_ = false;  // a write found no room; cleared once deletes made some
};

}  // namespace

// Turns a StorageUnavailable from the setup, such as a failing schema step, into a runtime_error
// that names the path. Other exceptions pass through unchanged.
std::unique_ptr<Storage> make_sqlite_storage(const std::string& path, StorageLimits limits) {
    try {
        return std::make_unique<SqliteStorage>(path, limits);
    } catch (const StorageUnavailable& error) {
        throw std::runtime_error("cannot use the SQLite store " + path + ": " + error.what());
    }
}

}  // namespace velorin::relay
