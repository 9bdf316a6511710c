// SPDX-License-Identifier: Apache-2.0
#pragma once

// Connections to one Redis server, pooled so that each handler thread holds one while it works,
// and Lua scripts run by their digest (sent whole once per server start). A connection found
// dead is replaced, so a restarted Redis is used again from its first request.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;
struct redisReply;

namespace velorin::relay {

struct RedisAddress {
    std::string host;
    int port = 6379;
    int database = 0;
};

struct RedisReplyDeleter {
    void operator()(redisReply* reply) const;
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyDeleter>;

struct RedisScript {
    explicit RedisScript(std::string source);
    std::string source;
    std::string sha1;  // hex
};

class RedisPool {
  public:
    explicit RedisPool(RedisAddress address,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~RedisPool();
    RedisPool(const RedisPool&) = delete;
    RedisPool& operator=(const RedisPool&) = delete;

    // Throws StorageUnavailable when Redis cannot be reached or answers with an error.
    RedisReply command(const std::vector<std::string_view>& arguments);
    // EVALSHA with no keys, then EVAL when the server does not know the script yet.
    RedisReply run(const RedisScript& script, const std::vector<std::string_view>& arguments);

    const RedisAddress& address() const { return address_; }

  private:
    struct Connection;
    using OwnedConnection = std::unique_ptr<Connection>;

    OwnedConnection _connect() const;
    RedisReply _send(const std::vector<std::string_view>& arguments);

    const RedisAddress address_;
    const std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    std::vector<OwnedConnection> idle_;
};

}  // namespace velorin::relay
