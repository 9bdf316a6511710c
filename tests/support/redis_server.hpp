// SPDX-License-Identifier: Apache-2.0
#pragma once

// A real redis-server for tests: on a free loopback port, in a temporary folder, with
// persistence off unless `durable` (an append-only file synced at every write, so that a kill
// loses nothing it acknowledged). It can be stopped and started again on the same port, as an
// outage would.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "support/temp_dir.hpp"

namespace velorin::testing {

class RedisServer {
  public:
    // Started; throws std::runtime_error when it cannot be.
    explicit RedisServer(bool durable = false);
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    int port() const { return port_; }
    std::string uri(int database = 0) const;  // "redis://127.0.0.1:PORT/DB"

    void stop();
    void start();  // on the same port; returns once it answers
    void flush_all();
    // How often Redis ran `command` (lower case, as INFO names it: "evalsha", "zrangebyscore"),
    // scripts' own calls included, since the last reset.
    std::uint64_t command_calls(const std::string& command);
    void reset_command_counts();

  private:
    bool _launch();  // false when the port was taken meanwhile

    TempDir folder_;
    bool durable_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// One server for the whole test program, started on first use.
RedisServer& shared_redis_server();

}  // namespace velorin::testing
