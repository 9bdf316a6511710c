// SPDX-License-Identifier: Apache-2.0
#pragma once

// The SQLite store's tables, and the steps that bring a database of an earlier relay up to date.

#include "relay/storage/sqlite_database.hpp"

namespace velorin::relay::sqlite {

// Sets the connection up (one process holds the file, WAL mode) and makes or updates the tables:
//   counters(name, value)                   the store-wide seq counter
//   mailboxes(session_id, last_used_ms, bytes, count)
//   messages(seq, session_id, sender, received_at, cost, delivered, members)
//   runs(session_id, first_seq, last_seq, sender)   messages of one sender in a row: every
//                                                   message lies in the run of its sender
//   chunks(session_id, file_id, idx, stored_ms, cost, data)
void prepare_schema(Database& db);

}  // namespace velorin::relay::sqlite
