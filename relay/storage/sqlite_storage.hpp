// SPDX-License-Identifier: Apache-2.0
#pragma once

// A durable store for one machine: one SQLite database file in WAL mode, held by one relay
// process at a time. A restart on the same file serves every mailbox and chunk that has not
// expired; times are stored as wall-clock times so that expiry runs on across restarts.

#include <memory>
#include <string>

#include "relay/storage/storage.hpp"

namespace velorin::relay {

// Creates the database when it is missing. Throws std::runtime_error when the file cannot be
// opened or written, or another process holds it.
std::unique_ptr<Storage> make_sqlite_storage(const std::string& path, StorageLimits limits);

}  // namespace velorin::relay
