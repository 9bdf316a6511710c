// SPDX-License-Identifier: Apache-2.0
#include "relay/storage/sqlite_storage.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "relay/storage/sqlite_database.hpp"

namespace velorin::relay {
namespace {

using sqlite::Database;
using sqlite::Statement;
using sqlite::Transaction;

// Chunks are blobs in the database rather than files beside it: a chunk and the counters it
// moves change in one transaction, a crash leaves no half-written or orphaned files, and the
// store is one file to back up. Chunks live only until their download, so their pages are
// reused rather than piling up. `cost` sits before `data` so that reading it never touches the
// blob's overflow pages.
constexpr const char* SCHEMA = R"(
CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS mailboxes(
    session_id TEXT PRIMARY KEY, last_used_ms INTEGER NOT NULL, bytes INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS messages(
    seq INTEGER PRIMARY KEY, session_id TEXT NOT NULL, sender TEXT NOT NULL,
    received_at REAL NOT NULL, cost INTEGER NOT NULL, delivered INTEGER NOT NULL,
    members TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS messages_by_session ON messages(session_id, seq);
CREATE TABLE IF NOT EXISTS chunks(
    session_id TEXT NOT NULL, file_id TEXT NOT NULL, idx INTEGER NOT NULL,
    stored_ms INTEGER NOT NULL, cost INTEGER NOT NULL, data BLOB NOT NULL,
    UNIQUE(session_id, file_id, idx));
)";

std::int64_t _unix_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::uint64_t _unsigned_or_zero(std::int64_t value) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, value));
}

std::int64_t _to_sqlite_integer(std::uint64_t value) {
    return static_cast<std::int64_t>(value);
}

Database& _configure(Database& db) {
    // One process holds the file: its counters in memory stay true, and a second relay started
    // on the same path fails at once instead of corrupting the quotas.
    db.exec("PRAGMA locking_mode=EXCLUSIVE");
    db.exec("PRAGMA journal_mode=WAL");
    // In WAL mode NORMAL loses nothing when the process dies (kill -9 included); only a power
    // cut may take the last commits back, and the clients re-send what they miss.
    db.exec("PRAGMA synchronous=NORMAL");
    db.exec(SCHEMA);
    // Takes the lock now, which exclusive mode then keeps, rather than at the first write.
    db.exec("BEGIN EXCLUSIVE; COMMIT");
    return db;
}

class SqliteStorage final : public Storage {
  public:
    SqliteStorage(const std::string& path, StorageLimits limits)
        : limits_(limits),
          expiry_ms_(std::chrono::duration_cast<std::chrono::milliseconds>(limits.expiry).count()),
          db_(path),
          find_mailbox_(_configure(db_),
                        "SELECT last_used_ms, bytes FROM mailboxes WHERE session_id = ?1"),
          save_mailbox_(db_,
                        "INSERT INTO mailboxes(session_id, last_used_ms, bytes) VALUES(?1, ?2, ?3) "
                        "ON CONFLICT(session_id) DO UPDATE SET last_used_ms = ?2, bytes = ?3"),
          drop_mailbox_(db_, "DELETE FROM mailboxes WHERE session_id = ?1"),
          count_messages_(db_, "SELECT COUNT(*) FROM messages WHERE session_id = ?1"),
          delivered_cost_(db_,
                          "SELECT COUNT(*), COALESCE(SUM(cost), 0) FROM messages "
                          "WHERE session_id = ?1 AND delivered = 1"),
          drop_delivered_(db_, "DELETE FROM messages WHERE session_id = ?1 AND delivered = 1"),
          drop_messages_(db_, "DELETE FROM messages WHERE session_id = ?1"),
          insert_message_(db_,
                          "INSERT INTO messages(seq, session_id, sender, received_at, cost, "
                          "delivered, members) VALUES(?1, ?2, ?3, ?4, ?5, 0, ?6)"),
          messages_after_(db_,
                          "SELECT seq, sender, received_at, members FROM messages "
                          "WHERE session_id = ?1 AND seq > ?2 ORDER BY seq"),
          mark_delivered_(db_, "UPDATE messages SET delivered = 1 WHERE seq = ?1"),
          save_seq_(db_,
                    "INSERT INTO counters(name, value) VALUES('next_seq', ?1) "
                    "ON CONFLICT(name) DO UPDATE SET value = ?1"),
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
                          "SELECT session_id, file_id, idx, cost FROM chunks WHERE stored_ms < ?1"),
          expired_mailboxes_(db_, "SELECT session_id FROM mailboxes WHERE last_used_ms < ?1") {
        _load_counters();
    }

    bool may_block() const override { return true; }

    AppendOutcome append_message(const std::string& session_id, std::string sender,
                                 std::string members, double received_at) override {
        const std::uint64_t cost = message_cost(sender.size(), members.size());
        const std::int64_t now = _unix_now_ms();
        std::lock_guard lock(mutex_);
        Transaction transaction(db_);
        Mailbox mailbox = _live_mailbox(session_id, now);
        StoreResult room = _message_room(mailbox, cost);
        if (room != StoreResult::stored) {
            // Messages the peer already fetched are no longer needed; only a backlog of
            // undelivered ones fills a mailbox.
            delivered_cost_.bind(1, session_id);
            delivered_cost_.step();
            const auto dropped = _unsigned_or_zero(delivered_cost_.integer(0));
            const auto dropped_bytes = _unsigned_or_zero(delivered_cost_.integer(1));
            delivered_cost_.reset();
            drop_delivered_.bind(1, session_id).run();
            mailbox.count -= dropped;
            mailbox.bytes -= dropped_bytes;
            mailbox.freed += dropped_bytes;
            room = _message_room(mailbox, cost);
        }
        std::uint64_t seq = 0;
        if (room == StoreResult::stored) {
            seq = next_seq_;
            insert_message_.bind(1, _to_sqlite_integer(seq))
                .bind(2, session_id)
                .bind(3, sender)
                .bind(4, received_at)
                .bind(5, _to_sqlite_integer(cost))
                .bind(6, members)
                .run();
            save_seq_.bind(1, _to_sqlite_integer(seq + 1)).run();
            mailbox.bytes += cost;
        }
        _save_mailbox(session_id, mailbox, now);
        transaction.commit();
        message_bytes_ = message_bytes_ - mailbox.freed + (seq != 0 ? cost : 0);
        if (seq != 0) {
            next_seq_ = seq + 1;
        }
        return {room, seq};
    }

    std::vector<MessagePtr> messages_after(const std::string& session_id, std::uint64_t after,
                                           const std::string& exclude,
                                           std::size_t max_bytes) override {
        const std::int64_t now = _unix_now_ms();
        std::lock_guard lock(mutex_);
        std::vector<MessagePtr> found;
        find_mailbox_.bind(1, session_id);
        const bool known = find_mailbox_.step();
        find_mailbox_.reset();
        if (!known) {
            return found;
        }
        Transaction transaction(db_);
        Mailbox mailbox = _live_mailbox(session_id, now);
        messages_after_.bind(1, session_id).bind(2, _to_sqlite_integer(after));
        std::uint64_t bytes = 0;
        while (messages_after_.step()) {
            auto message = std::make_shared<StoredMessage>();
            message->sender = messages_after_.text(1);
            if (!exclude.empty() && message->sender == exclude) {
                continue;
            }
            message->members = messages_after_.text(3);
            bytes += message->members.size();
            if (bytes > max_bytes && !found.empty()) {
                messages_after_.reset();
                break;
            }
            message->seq = _unsigned_or_zero(messages_after_.integer(0));
            message->received_at = messages_after_.real(2);
            found.push_back(std::move(message));
        }
        if (!exclude.empty()) {
            for (const MessagePtr& message : found) {
                mark_delivered_.bind(1, _to_sqlite_integer(message->seq)).run();
            }
        }
        _save_mailbox(session_id, mailbox, now);
        transaction.commit();
        message_bytes_ -= mailbox.freed;
        return found;
    }

    StoreResult put_chunk(const ChunkKey& key, ChunkData data) override {
        const std::uint64_t cost = chunk_cost(data->size());
        const std::int64_t now = _unix_now_ms();
        std::lock_guard lock(mutex_);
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
        _bind_key(save_chunk_, key)
            .bind(4, now)
            .bind(5, _to_sqlite_integer(cost))
            .bind_blob(6, *data)
            .run();
        if (!existing) {
            ++chunk_count_;
        }
        chunk_bytes_ = chunk_bytes_ - replaced + cost;
        session_chunk_bytes_[key.session_id] = session_bytes - replaced + cost;
        return StoreResult::stored;
    }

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
        read_chunk_.reset();
        if (expired || remove) {
            _erase_chunk(key, cost);
        }
        return data;
    }

    bool delete_chunk(const ChunkKey& key) override {
        std::lock_guard lock(mutex_);
        const auto cost = _stored_chunk_cost(key);
        if (!cost) {
            return false;
        }
        _erase_chunk(key, *cost);
        return true;
    }

    void sweep() override {
        const std::int64_t cutoff = _unix_now_ms() - expiry_ms_;
        std::lock_guard lock(mutex_);
        Transaction transaction(db_);
        std::vector<std::pair<ChunkKey, std::uint64_t>> chunks;
        expired_chunks_.bind(1, cutoff);
        while (expired_chunks_.step()) {
            chunks.push_back({ChunkKey{expired_chunks_.text(0), expired_chunks_.text(1),
                                       static_cast<std::uint32_t>(expired_chunks_.integer(2))},
                              _unsigned_or_zero(expired_chunks_.integer(3))});
        }
        std::vector<std::string> mailboxes;
        expired_mailboxes_.bind(1, cutoff);
        while (expired_mailboxes_.step()) {
            mailboxes.push_back(expired_mailboxes_.text(0));
        }
        for (const auto& [key, cost] : chunks) {
            _bind_key(drop_chunk_, key).run();
        }
        std::uint64_t freed = 0;
        for (const std::string& session_id : mailboxes) {
            freed += _forget_mailbox(session_id);
        }
        transaction.commit();
        for (const auto& [key, cost] : chunks) {
            _forget_chunk_cost(key.session_id, cost);
        }
        message_bytes_ -= freed;
    }

    std::size_t chunk_count() const override {
        std::lock_guard lock(mutex_);
        return chunk_count_;
    }

    std::uint64_t chunk_bytes() const override {
        std::lock_guard lock(mutex_);
        return chunk_bytes_;
    }

  private:
    struct Mailbox {
        std::uint64_t bytes = 0;
        std::uint64_t count = 0;
        std::uint64_t freed = 0;  // message bytes given back to the total in this call
    };

    void _load_counters() {
        Statement seq(db_, "SELECT value FROM counters WHERE name = 'next_seq'");
        next_seq_ = initial_seq(limits_);
        if (seq.step()) {
            next_seq_ = std::max(next_seq_, _unsigned_or_zero(seq.integer(0)));
            seq.reset();
        }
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

    // The mailbox of a session, started afresh when it lay unused past the expiry. Call inside
    // a transaction.
    Mailbox _live_mailbox(const std::string& session_id, std::int64_t now) {
        Mailbox mailbox;
        find_mailbox_.bind(1, session_id);
        if (!find_mailbox_.step()) {
            return mailbox;
        }
        const bool expired = now - find_mailbox_.integer(0) > expiry_ms_;
        mailbox.bytes = _unsigned_or_zero(find_mailbox_.integer(1));
        find_mailbox_.reset();
        if (expired) {
            mailbox.freed = _forget_mailbox(session_id);
            mailbox.bytes = 0;
            return mailbox;
        }
        count_messages_.bind(1, session_id);
        count_messages_.step();
        mailbox.count = _unsigned_or_zero(count_messages_.integer(0));
        count_messages_.reset();
        return mailbox;
    }

    // Deletes a mailbox and its messages; gives the bytes they counted.
    std::uint64_t _forget_mailbox(const std::string& session_id) {
        find_mailbox_.bind(1, session_id);
        std::uint64_t bytes = 0;
        if (find_mailbox_.step()) {
            bytes = _unsigned_or_zero(find_mailbox_.integer(1));
            find_mailbox_.reset();
        }
        drop_messages_.bind(1, session_id).run();
        drop_mailbox_.bind(1, session_id).run();
        return bytes;
    }

    void _save_mailbox(const std::string& session_id, const Mailbox& mailbox, std::int64_t now) {
        save_mailbox_.bind(1, session_id)
            .bind(2, now)
            .bind(3, _to_sqlite_integer(mailbox.bytes))
            .run();
    }

    StoreResult _message_room(const Mailbox& mailbox, std::uint64_t cost) const {
        if (mailbox.count >= limits_.max_messages_per_mailbox ||
            mailbox.bytes + cost > limits_.max_session_message_bytes) {
            return StoreResult::mailbox_full;
        }
        if (message_bytes_ - mailbox.freed + cost > limits_.max_total_message_bytes) {
            return StoreResult::storage_full;
        }
        return StoreResult::stored;
    }

    static Statement& _bind_key(Statement& statement, const ChunkKey& key) {
        return statement.bind(1, key.session_id)
            .bind(2, key.file_id)
            .bind(3, _to_sqlite_integer(key.index));
    }

    std::optional<std::uint64_t> _stored_chunk_cost(const ChunkKey& key) {
        _bind_key(find_chunk_, key);
        if (!find_chunk_.step()) {
            return std::nullopt;
        }
        const auto cost = _unsigned_or_zero(find_chunk_.integer(1));
        find_chunk_.reset();
        return cost;
    }

    void _erase_chunk(const ChunkKey& key, std::uint64_t cost) {
        _bind_key(drop_chunk_, key).run();
        _forget_chunk_cost(key.session_id, cost);
    }

    void _forget_chunk_cost(const std::string& session_id, std::uint64_t cost) {
        --chunk_count_;
        chunk_bytes_ -= cost;
        const auto session = session_chunk_bytes_.find(session_id);
        session->second -= cost;
        if (session->second == 0) {
            session_chunk_bytes_.erase(session);
        }
    }

    const StorageLimits limits_;
    const std::int64_t expiry_ms_;
    mutable std::mutex mutex_;  // guards the connection, its statements and the counters
    Database db_;
    Statement find_mailbox_, save_mailbox_, drop_mailbox_, count_messages_, delivered_cost_,
        drop_delivered_, drop_messages_, insert_message_, messages_after_, mark_delivered_,
        save_seq_, find_chunk_, read_chunk_, save_chunk_, drop_chunk_, expired_chunks_,
        expired_mailboxes_;
    std::uint64_t next_seq_ = 1;
    std::uint64_t message_bytes_ = 0;
    std::uint64_t chunk_bytes_ = 0;
    std::size_t chunk_count_ = 0;
    std::unordered_map<std::string, std::uint64_t> session_chunk_bytes_;
};

}  // namespace

std::unique_ptr<Storage> make_sqlite_storage(const std::string& path, StorageLimits limits) {
    try {
        return std::make_unique<SqliteStorage>(path, limits);
    } catch (const StorageUnavailable& error) {
        throw std::runtime_error("cannot use the SQLite store " + path + ": " + error.what());
    }
}

}  // namespace velorin::relay
