// SPDX-License-Identifier: Apache-2.0
#pragma once

// A thin RAII layer over one SQLite connection: prepared statements that bind and step, and a
// write transaction that rolls back unless committed. Every failure throws StorageUnavailable
// with SQLite's own message, DiskFull when the disk had no room for a write.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/storage/storage.hpp"

namespace velorin::relay::sqlite {

struct DiskFull : StorageUnavailable {
    using StorageUnavailable::StorageUnavailable;
};

class Database {
  public:
    // Throws std::runtime_error naming `path` when it cannot be opened.
    explicit Database(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void exec(const char* sql);
    sqlite3* handle() { return db_; }
    [[noreturn]] void fail(const char* doing) const;
    [[noreturn]] void fail(const char* doing, int code, const std::string& why) const;

  private:
    sqlite3* db_ = nullptr;
};

// Reset after each use, so that one prepared statement serves every call.
class Statement {
  public:
    Statement(Database& db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind_blob(int index, std::string_view bytes);

    // True while a row is there; at the end the statement is reset for its next use. A caller
    // that stops early calls reset().
    bool step();
    void run();  // steps once and resets: for statements that give no rows
    void reset();

    std::int64_t integer(int column) const;
    double real(int column) const;
    std::string text(int column) const;  // a text or blob column's bytes

  private:
    Database& db_;
    sqlite3_stmt* statement_ = nullptr;
};

// BEGIN IMMEDIATE; rolled back when it goes away uncommitted.
class Transaction {
  public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

  private:
    Database& db_;
    bool open_ = true;
};

}  // namespace velorin::relay::sqlite
