// SPDX-License-Identifier: Apache-2.0
#pragma once

// What other relays on the same Redis store: every stored message and chunk is published on a
// channel, and this feed tells a listener of each one, so held answers wake whichever relay
// the write went through.

#include <atomic>
#include <string>
#include <thread>

#include "relay/storage/redis_connection.hpp"
#include "relay/storage/storage.hpp"

namespace velorin::relay {

// "S SENDER" for each stored message, then the session ID alone on the channel that relays of an
// earlier version read.
inline constexpr const char* REDIS_SENDERS_CHANNEL = "velorin:message_senders";
inline constexpr const char* REDIS_MESSAGES_CHANNEL = "velorin:messages";
inline constexpr const char* REDIS_CHUNKS_CHANNEL = "velorin:chunks";  // "S/F/I"

// Subscribes on a connection of its own and calls `listener` from its thread until destroyed;
// a lost connection is made again (waiting answers still end by their own time meanwhile).
class RedisChangeFeed {
  public:
    RedisChangeFeed(RedisAddress address, ChangeListener& listener);
    ~RedisChangeFeed();
    RedisChangeFeed(const RedisChangeFeed&) = delete;
    RedisChangeFeed& operator=(const RedisChangeFeed&) = delete;

  private:
    void _run();
    void _listen_once();

    const RedisAddress address_;
    ChangeListener& listener_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The chunk named "S/F/I" on the chunks channel; false for anything else.
bool parse_chunk_name(const std::string& name, ChunkKey& key);

// Turns the notices of the three channels, in the order Redis delivers them, into calls of a
// listener. A message stored by this version is told twice, on the senders channel and at once
// after it on the messages channel; the second is passed over, so each write wakes only the
// askers who may see it. A message told only on the messages channel (a relay of an earlier
// version stored it) wakes every asker of its session.
class ChangeNotices {
  public:
    explicit ChangeNotices(ChangeListener& listener) : listener_(listener) {}
    void take(const std::string& channel, const std::string& payload);

  private:
    ChangeListener& listener_;
    std::string told_;  // the session of the senders notice just before, if any
};

}  // namespace velorin::relay
