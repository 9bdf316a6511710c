// SPDX-License-Identifier: Apache-2.0
#include "relay/storage/sqlite_database.hpp"

#include <stdexcept>

namespace velorin::relay::sqlite {

// Thin owners around the SQLite C API: a connection, prepared statements and transactions, each
// released by its destructor. A statement is bound, stepped and read column by column, then reset
// for its next use. Errors after opening go through Database::fail, which picks the exception type
// from the result code. A failed open usually still yields a handle, so its message is copied
// before the handle is closed.
Database::Database(const std::string& path) {
    const int opened =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (opened != SQLITE_OK) {
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(opened);
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot open the SQLite store " + path + ": " + why);
    }
    sqlite3_extended_result_codes(db_, 1);
}

// Statements must be destroyed first, as sqlite3_close refuses to close a connection that still
// has one.
Database::~Database() {
    sqlite3_close(db_);
}

void Database::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail(sql);
    }
}

void Database::fail(const char* doing) const {
    fail(doing, sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

void Database::fail(const char* doing, int code, const std::string& why) const {
    const std::string message = "SQLite store: " + why + " (" + doing + ")";
    // Extended codes keep the primary code in the low byte: 266, a read error, masks to 10,
    // SQLITE_IOERR.
    if ((code & 0xff) == SQLITE_FULL) {
        throw DiskFull(message);
    }
    throw StorageUnavailable(message);
}

Statement::Statement(Database& db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) !=
        SQLITE_OK) {
        db.fail(sql);
    }
}

Statement::~Statement() {
    sqlite3_finalize(statement_);
}

Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    sqlite3_bind_double(statement_, index, value);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_STATIC makes no copy, so the text must stay alive and unchanged until the statement
    // is reset.
    sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
    // A zero-length blob is still a blob, not NULL, so it needs a non-null pointer.
    static const char empty = 0;
    sqlite3_bind_blob64(statement_, index, bytes.empty() ? &empty : bytes.data(), bytes.size(),
                        SQLITE_STATIC);
    return *this;
}

// True leaves the statement on a row whose columns can be read; the caller then steps on or
// resets. At the end it resets itself.
bool Statement::step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result == SQLITE_DONE) {
        reset();
        return false;
    }
    // The error is read before the reset, which may clear it.
    const std::string sql = sqlite3_sql(statement_);
    const int code = sqlite3_extended_errcode(db_.handle());
    const std::string why = sqlite3_errmsg(db_.handle());
    reset();
    db_.fail(sql.c_str(), code, why);
}

void Statement::run() {
    if (step()) {
        reset();
    }
}

// Clearing the bindings also drops the pointers to the callers' bytes; unbound parameters read as
// NULL.
void Statement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

std::int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

double Statement::real(int column) const {
    return sqlite3_column_double(statement_, column);
}

std::string Statement::text(int column) const {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    // The size is asked for after the blob, and keeps embedded zero bytes. NULL gives an empty
    // string.
    const int size = sqlite3_column_bytes(statement_, column);
    return bytes != nullptr ? std::string(bytes, static_cast<std::size_t>(size)) : std::string();
}

Transaction::Transaction(Database& db) : db_(db) {
    // Takes the write lock at once, so a later write cannot fail on upgrading a read lock.
    db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (open_) {
        // Bypasses exec, which would throw from a destructor.
        sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    // Reached only if COMMIT succeeded; otherwise the destructor rolls back.
    open_ = false;
}

}  // namespace velorin::relay::sqlite
