// SPDX-License-Identifier: Apache-2.0
#include "relay/storage/sqlite_schema.hpp"

#include <string>

#include "relay/storage/storage.hpp"

namespace velorin::relay::sqlite {
namespace {

// What PRAGMA user_version reads once the tables are as this relay writes them.
constexpr int SCHEMA_VERSION = 1;

// Chunks are blobs in the database rather than files beside it: a chunk and the counters it
// moves change in one transaction, a crash leaves no half-written or orphaned files, and the
// store is one file to back up. Chunks live only until their download, so their pages are
// reused rather than piling up. `cost` sits before `data` so that reading it never touches the
// blob's overflow pages.
constexpr const char* TABLES = R"(
CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS mailboxes(
    session_id TEXT PRIMARY KEY, last_used_ms INTEGER NOT NULL, bytes INTEGER NOT NULL,
    count INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS messages(
    seq INTEGER PRIMARY KEY, session_id TEXT NOT NULL, sender TEXT NOT NULL,
    received_at REAL NOT NULL, cost INTEGER NOT NULL, delivered INTEGER NOT NULL,
    members TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS runs(
    session_id TEXT NOT NULL, first_seq INTEGER NOT NULL, last_seq INTEGER NOT NULL,
    sender TEXT NOT NULL, PRIMARY KEY(session_id, first_seq)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS chunks(
    session_id TEXT NOT NULL, file_id TEXT NOT NULL, idx INTEGER NOT NULL,
    stored_ms INTEGER NOT NULL, cost INTEGER NOT NULL, data BLOB NOT NULL,
    UNIQUE(session_id, file_id, idx));
)";

// After the migration, as they use its columns. The sweep finds what expired, and a full mailbox
// what was delivered, without reading the rest.
constexpr const char* INDEXES = R"(
CREATE INDEX IF NOT EXISTS messages_by_session ON messages(session_id, seq);
CREATE INDEX IF NOT EXISTS delivered_messages ON messages(session_id, seq) WHERE delivered = 1;
CREATE INDEX IF NOT EXISTS mailboxes_by_use ON mailboxes(last_used_ms);
CREATE INDEX IF NOT EXISTS chunks_by_age ON chunks(stored_ms);
)";

bool _has_column(Database& db, const char* table, const std::string& column) {
    Statement columns(db, (std::string("PRAGMA table_info(") + table + ")").c_str());
    while (columns.step()) {
        if (columns.text(1) == column) {
            columns.reset();
            return true;
        }
    }
    return false;
}

int _user_version(Database& db) {
    Statement version(db, "PRAGMA user_version");
    const int value = version.step() ? static_cast<int>(version.integer(0)) : 0;
    version.reset();
    return value;
}

// Runs of every mailbox, from its messages in order.
void _build_runs(Database& db) {
    db.exec("DELETE FROM runs");
    Statement messages(db, "SELECT session_id, seq, sender FROM messages ORDER BY session_id, seq");
    Statement insert(db,
                     "INSERT INTO runs(session_id, first_seq, last_seq, sender) "
                     "VALUES(?1, ?2, ?2, ?3)");
    Statement extend(db, "UPDATE runs SET last_seq = ?3 WHERE session_id = ?1 AND first_seq = ?2");
    std::string session;
    std::string sender;
    std::int64_t first = 0;
    bool open = false;
    while (messages.step()) {
        const std::string row_session = messages.text(0);
        const std::int64_t seq = messages.integer(1);
        const std::string row_sender = messages.text(2);
        if (open && row_session == session && row_sender == sender) {
            extend.bind(1, session).bind(2, first).bind(3, seq).run();
            continue;
        }
        session = row_session;
        sender = row_sender;
        first = seq;
        open = true;
        insert.bind(1, session).bind(2, first).bind(3, sender).run();
    }
}

// A database of the first schema: mailboxes counted their messages by reading them, had no
// bookkeeping of their own, and there were no runs.
void _migrate(Database& db) {
    if (!_has_column(db, "mailboxes", "count")) {
        db.exec("ALTER TABLE mailboxes ADD COLUMN count INTEGER NOT NULL DEFAULT 0");
        const std::string update =
            "UPDATE mailboxes SET bytes = bytes + " + std::to_string(MAILBOX_BOOKKEEPING_BYTES) +
            ", count = (SELECT COUNT(*) FROM messages WHERE messages.session_id = "
            "mailboxes.session_id)";
        db.exec(update.c_str());
    }
    _build_runs(db);
}

}  // namespace

void prepare_schema(Database& db) {
    // One process holds the file: its counters in memory stay true, and a second relay started
    // on the same path fails at once instead of corrupting the quotas.
    db.exec("PRAGMA locking_mode=EXCLUSIVE");
    db.exec("PRAGMA journal_mode=WAL");
    // In WAL mode NORMAL loses nothing when the process dies (kill -9 included); only a power
    // cut may take the last commits back, and the clients re-send what they miss.
    db.exec("PRAGMA synchronous=NORMAL");
    Transaction transaction(db);
    db.exec(TABLES);
    if (_user_version(db) < SCHEMA_VERSION) {
        _migrate(db);
        db.exec(("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)).c_str());
    }
    db.exec(INDEXES);
    transaction.commit();
    // Takes the lock now, which exclusive mode then keeps, rather than at the first write.
    db.exec("BEGIN EXCLUSIVE; COMMIT");
}

}  // namespace velorin::relay::sqlite
