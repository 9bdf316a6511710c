// SPDX-License-Identifier: Apache-2.0
#pragma once

// The `--store` setting: which store a relay keeps its mailboxes and chunks in.
//   memory                     this process's memory (the default)
//   sqlite:PATH                a SQLite database file, durable across restarts
//   redis://HOST[:PORT][/DB]   a Redis server that several relays share

#include <memory>
#include <string>

#include "relay/storage/storage.hpp"

namespace velorin::relay {

struct StoreUri {
    enum class Kind { memory, sqlite, redis };
    Kind kind = Kind::memory;
    std::string path;  // sqlite
    std::string host;  // redis; an IPv6 address without its brackets
    int port = 6379;
    int database = 0;
};

// Throws std::runtime_error naming what is wrong with `text`.
StoreUri parse_store_uri(const std::string& text);

// Opens the store `uri` names. Throws std::runtime_error when the URI is malformed or the store
// cannot be opened (a file that cannot be written, a Redis that does not answer).
std::unique_ptr<Storage> make_storage(const std::string& uri, StorageLimits limits);

}  // namespace velorin::relay
