// SPDX-License-Identifier: Apache-2.0
#include "relay/storage/redis_storage.hpp"

#include <hiredis/hiredis.h>

#include <atomic>
#include <charconv>
#include <cstdio>

#include "relay/storage/redis_changes.hpp"
#include "relay/storage/redis_scripts.hpp"

namespace velorin::relay {
namespace {

// Storage calls become one Lua script or plain command on the Redis server, and its reply becomes
// a result code, a message list or a chunk. Arguments travel as text through the pool; replies
// come back through small helpers that read integers, map refusal codes and take stored messages
// apart. Messages, counters and expiry sets live in Redis, while this process keeps the limits,
// the assembled scripts, a count of swept entries and the feed that reports writes to a listener.
// The factory pings the server before it hands the store out.
constexpr std::size_t SWEEP_BATCH = 256;

// Gives "a/b/3" for session "a", file "b", index 3. The purge script takes the session back out as
// the part before the first slash, so a session id must not contain one.
std::string _chunk_name(const ChunkKey& key) {
    return key.session_id + "/" + key.file_id + "/" + std::to_string(key.index);
}

// Seventeen significant digits bring a double back unchanged when _decode reads it. The longest
// such text has 24 characters, so it fits the buffer.
std::string _exact(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::uint64_t _integer(const redisReply& reply) {
    return reply.type == REDIS_REPLY_INTEGER ? static_cast<std::uint64_t>(reply.integer) : 0;
}

// "SEQ SENDER_BYTES RECEIVED_AT\n" SENDER MEMBERS, as the append script writes it.
MessagePtr _decode(std::string_view encoded) {
    // For "7 5 12.5\nalice" plus members, the spaces are at 1 and 3 and the line ends at 8: seq 7,
    // a sender of 5 bytes, time 12.5.
    const auto line_end = encoded.find('\n');
    const auto first_space = encoded.find(' ');
    const auto second_space = encoded.find(' ', first_space + 1);
    // A missing space makes second_space npos, and one found beyond the header lies after
    // line_end, so this one comparison catches both.
    if (line_end == std::string_view::npos || second_space >= line_end) {
        throw StorageUnavailable("Redis store: a stored message is damaged");
    }
    auto message = std::make_shared<StoredMessage>();
    std::size_t sender_bytes = 0;
    std::from_chars(encoded.data(), encoded.data() + first_space, message->seq);
    std::from_chars(encoded.data() + first_space + 1, encoded.data() + second_space, sender_bytes);
    // strtod needs a terminated string, which a view into the reply is not, hence the copy.
    message->received_at = std::strtod(
        std::string(encoded.substr(second_space + 1, line_end - second_space - 1)).c_str(),
        nullptr);
    const std::string_view rest = encoded.substr(line_end + 1);
    // Without this check the first substr would quietly shorten the sender and the second would
    // throw std::out_of_range. Equal sizes pass and leave the members empty.
    if (sender_bytes > rest.size()) {
        throw StorageUnavailable("Redis store: a stored message is damaged");
    }
    message->sender = rest.substr(0, sender_bytes);
    message->members = rest.substr(sender_bytes);
    return message;
}

// Code 1 means whichever quota the caller's script checks first, a mailbox's or a session's
// chunks, so the caller names it; code 2 is the whole store.
StoreResult _refusal(std::uint64_t code, StoreResult first) {
    switch (code) {
        case 0:
            return StoreResult::stored;
        case 1:
            return first;
        default:
            return StoreResult::storage_full;
    }
}

class RedisStorage final : public Storage {
  public:
    RedisStorage(const RedisAddress& address, StorageLimits limits)
        : limits_(limits),
          expiry_ms_(std::to_string(
              std::chrono::duration_cast<std::chrono::milliseconds>(limits.expiry).count())),
          pool_(address),
          append_(_script(redis_scripts::APPEND_MESSAGE)),
          message_room_(_script(redis_scripts::MESSAGE_ROOM)),
          messages_after_(_script(redis_scripts::MESSAGES_AFTER)),
          put_chunk_(_script(redis_scripts::PUT_CHUNK)),
          take_chunk_(_script(redis_scripts::TAKE_CHUNK)),
          delete_chunk_(_script(redis_scripts::DELETE_CHUNK)),
          sweep_(_script(redis_scripts::SWEEP)),
          chunk_totals_(_script(redis_scripts::CHUNK_TOTALS)) {}

    bool may_block() const override { return true; }

    AppendOutcome append_message(const std::string& session_id, std::string sender,
                                 std::string members, double received_at) override {
        // The temporary strings live until run returns, which is as long as the views of them are
        // needed; a named vector of views would outlive them. The counter starts one below the
        // first seq because the script increments before use: for a first seq of 1000 it is set to
        // 999.
        const RedisReply reply =
            pool_.run(append_, {session_id, sender, members, _exact(received_at), expiry_ms_,
                                std::to_string(limits_.max_messages_per_mailbox),
                                std::to_string(limits_.max_session_message_bytes),
                                std::to_string(limits_.max_total_message_bytes),
                                std::to_string(initial_seq(limits_) - 1),
                                std::to_string(MESSAGE_BOOKKEEPING_BYTES),
                                std::to_string(MAILBOX_BOOKKEEPING_BYTES)});
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
            throw StorageUnavailable("Redis store: unexpected answer to a message");
        }
        return {_refusal(_integer(*reply->element[0]), StoreResult::mailbox_full),
                _integer(*reply->element[1])};
    }

    // The script stores and reserves nothing, so another write may take the room before
    // append_message, whose own check decides.
    StoreResult message_room(const std::string& session_id, std::uint64_t cost) override {
        const RedisReply reply =
            pool_.run(message_room_, {session_id, std::to_string(cost),
                                      std::to_string(limits_.max_messages_per_mailbox),
                                      std::to_string(limits_.max_session_message_bytes),
                                      std::to_string(limits_.max_total_message_bytes),
                                      std::to_string(MAILBOX_BOOKKEEPING_BYTES)});
        return _refusal(_integer(*reply), StoreResult::mailbox_full);
    }

    // A non-empty exclude skips that sender's messages and marks the returned ones as delivered,
    // which lets a later append delete them to make room. Only members count towards max_bytes,
    // and the first message is returned whatever its size: with a limit of 100, members of 60 and
    // 50 bytes give just the first.
    std::vector<MessagePtr> messages_after(const std::string& session_id, std::uint64_t after,
                                           const std::string& exclude,
                                           std::size_t max_bytes) override {
        const RedisReply reply = pool_.run(
            messages_after_,
            {session_id, std::to_string(after), exclude, std::to_string(max_bytes), expiry_ms_});
        std::vector<MessagePtr> found;
        if (reply->type != REDIS_REPLY_ARRAY) {
            return found;
        }
        for (std::size_t i = 0; i < reply->elements; ++i) {
            const redisReply& item = *reply->element[i];
            found.push_back(_decode({item.str, item.len}));
        }
        return found;
    }

    // Storing under an existing name replaces the chunk and charges only the difference in cost.
    // The data pointer must not be null.
    StoreResult put_chunk(const ChunkKey& key, ChunkData data) override {
        const RedisReply reply =
            pool_.run(put_chunk_, {_chunk_name(key), key.session_id, *data, expiry_ms_,
                                   std::to_string(limits_.max_session_chunk_bytes),
                                   std::to_string(limits_.max_total_chunk_bytes),
                                   std::to_string(CHUNK_BOOKKEEPING_BYTES)});
        return _refusal(_integer(*reply), StoreResult::session_full);
    }

    ChunkData get_chunk(const ChunkKey& key, bool remove) override {
        const std::string name = _chunk_name(key);
        // Taking runs as a script so that two relays cannot both get the chunk and its cost is
        // released with it. A plain read changes no counter, so GET is enough; its key must match
        // the prefix the scripts use.
        const RedisReply reply = remove ? pool_.run(take_chunk_, {name, key.session_id})
                                        : pool_.command({"GET", "velorin:chunk:" + name});
        if (reply->type != REDIS_REPLY_STRING) {
            return nullptr;
        }
        return std::make_shared<const std::string>(reply->str, reply->len);
    }

    // False when the key was already gone, though the script still releases any cost recorded for
    // it.
    bool delete_chunk(const ChunkKey& key) override {
        return _integer(*pool_.run(delete_chunk_, {_chunk_name(key), key.session_id})) != 0;
    }

    void sweep() override {
        const std::string batch = std::to_string(SWEEP_BATCH);
        for (bool more = true; more;) {
            const std::uint64_t swept = _integer(*pool_.run(sweep_, {batch}));
            expired_.fetch_add(swept, std::memory_order_relaxed);
            // The script purges up to a batch of chunks and a batch of mailboxes and returns the
            // sum. If either kind reached its limit the sum is at least 256, so 256 + 3 goes round
            // again, while 200 + 40 proves both are exhausted.
            more = swept >= SWEEP_BATCH;
        }
    }

    // Counts what this object's sweeps purged, not what the append and put scripts purge on their
    // way.
    std::uint64_t expired_count() const override {
        return expired_.load(std::memory_order_relaxed);
    }

    void ping() override { pool_.command({"PING"}); }

    // Writes through any relay on this Redis wake the answers this one holds.
    void set_change_listener(ChangeListener* listener) override {
        // The old feed is destroyed before a new one is built; plain assignment would have both
        // alive for a moment.
        feed_.reset();
        if (listener != nullptr) {
            feed_ = std::make_unique<RedisChangeFeed>(pool_.address(), *listener);
        }
    }

    std::size_t chunk_count() const override { return _chunk_totals().first; }
    std::uint64_t chunk_bytes() const override { return _chunk_totals().second; }

  private:
    // The prelude's helpers are Lua locals, visible only within the same script text, so each body
    // needs its own copy in front.
    static RedisScript _script(const char* body) {
        return RedisScript(std::string(redis_scripts::PRELUDE) + body);
    }

    std::pair<std::uint64_t, std::uint64_t> _chunk_totals() const {
        const RedisReply reply = pool_.run(chunk_totals_, {});
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
            throw StorageUnavailable("Redis store: unexpected answer to the chunk totals");
        }
        return {_integer(*reply->element[0]), _integer(*reply->element[1])};
    }

    const StorageLimits limits_;
    const std::string expiry_ms_;
    // Mutable because the const chunk totals also run a script.
    mutable RedisPool pool_;
    std::atomic<std::uint64_t> expired_{0};
    const RedisScript append_, message_room_, messages_after_, put_chunk_, take_chunk_,
        delete_chunk_, sweep_, chunk_totals_;
    std::unique_ptr<RedisChangeFeed> feed_;  // last: it stops before the rest goes
};

}  // namespace

std::unique_ptr<Storage> make_redis_storage(const RedisAddress& address, StorageLimits limits) {
    auto storage = std::make_unique<RedisStorage>(address, limits);
    try {
        // Makes an unreachable server fail at creation instead of at the first request.
        storage->ping();
    } catch (const StorageUnavailable& error) {
        throw std::runtime_error(std::string("cannot use the Redis store: ") + error.what());
    }
    return storage;
}

}  // namespace velorin::relay
