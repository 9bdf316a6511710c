// SPDX-License-Identifier: Apache-2.0
// What relays on one Redis tell each other of the messages they store: a relay of this version
// says who sent a message and then, for relays of the earlier version, the session alone; each
// write wakes the askers here once, and only those who may see it.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "relay/storage/redis_changes.hpp"

namespace velorin::relay {
namespace {

struct Heard final : ChangeListener {
    std::vector<std::pair<std::string, std::string>> messages;  // session, sender
    std::vector<ChunkKey> chunks;
    void message_stored(const std::string& session_id, const std::string& sender) override {
        messages.emplace_back(session_id, sender);
    }
    void chunk_stored(const ChunkKey& key) override { chunks.push_back(key); }
};

TEST(RedisNotices, EachWriteIsHeardOnceWithItsSenderWhenItIsKnown) {
    Heard heard;
    ChangeNotices notices(heard);
    const std::vector<std::pair<std::string, std::string>> published = {
        // A write by this version: both notices, one after the other.
        {REDIS_SENDERS_CHANNEL, "ABCDEFGHIJ AAAA BBBB"},
        {REDIS_MESSAGES_CHANNEL, "ABCDEFGHIJ"},
        // A write by the earlier version: the session alone.
        {REDIS_MESSAGES_CHANNEL, "ABCDEFGHIJ"},
        // A chunk between two writes of the same session.
        {REDIS_SENDERS_CHANNEL, "KLMNOPQR27 "},
        {REDIS_MESSAGES_CHANNEL, "KLMNOPQR27"},
        {REDIS_CHUNKS_CHANNEL, "KLMNOPQR27/AbCdEfGhIjKlMnOpQrSt-_/3"},
        {REDIS_MESSAGES_CHANNEL, "KLMNOPQR27"},
        {REDIS_CHUNKS_CHANNEL, "not a chunk"},
    };
    for (const auto& [channel, payload] : published) {
        notices.take(channel, payload);
    }
    EXPECT_EQ(heard.messages, (std::vector<std::pair<std::string, std::string>>{
                                  {"ABCDEFGHIJ", "AAAA BBBB"},
                                  {"ABCDEFGHIJ", ""},
                                  {"KLMNOPQR27", ""},
                                  {"KLMNOPQR27", ""},
                              }));
    ASSERT_EQ(heard.chunks.size(), 1u);
    EXPECT_EQ(heard.chunks[0].index, 3u);
}

}  // namespace
}  // namespace velorin::relay
