// SPDX-License-Identifier: Apache-2.0
#include "relay/storage/redis_changes.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

namespace velorin::relay {
namespace {

// How often the feed looks at its stop flag while nothing arrives.
constexpr int POLL_MILLISECONDS = 250;

// Lets each early return in _listen_once close the connection.
struct ContextDeleter {
    void operator()(redisContext* context) const { redisFree(context); }
};
using OwnedContext = std::unique_ptr<redisContext, ContextDeleter>;

// Any other reply type gives an empty text, which matches neither "subscribe" nor "message". The
// length is passed so that zero bytes inside the text survive.
std::string _reply_text(const redisReply& reply) {
    return reply.type == REDIS_REPLY_STRING ? std::string(reply.str, reply.len) : std::string();
}

}  // namespace

// "s1/f2/7" has its slashes at 2 and 5 and gives "s1", "f2" and 7. An empty part is refused, and
// `key` is left untouched whenever the result is false.
bool parse_chunk_name(const std::string& name, ChunkKey& key) {
    const auto first = name.find('/');
    const auto second = first == std::string::npos ? first : name.find('/', first + 1);
    if (second == std::string::npos || first == 0 || second == first + 1 ||
        second + 1 >= name.size()) {
        return false;
    }
    char* end = nullptr;
    // strtoul reports overflow only through errno and never clears it, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    const unsigned long index = std::strtoul(name.c_str() + second + 1, &end, 10);
    // Anything after the digits is refused, a third slash included. The range check matters where
    // unsigned long is 64 bits wide.
    if (errno != 0 || *end != '\0' || index > UINT32_MAX) {
        return false;
    }
    key.session_id = name.substr(0, first);
    key.file_id = name.substr(first + 1, second - first - 1);
    key.index = static_cast<std::uint32_t>(index);
    return true;
}

void ChangeNotices::take(const std::string& channel, const std::string& payload) {
    std::string told;
    // Emptied on each notice, so only the one directly before can match: "s1 bob" and then "s1"
    // make one call, and a further "s1" makes another.
    told.swap(told_);
    if (channel == REDIS_SENDERS_CHANNEL) {
        // Split at the first space, so a sender may itself contain spaces; a payload without one
        // is dropped.
        const auto space = payload.find(' ');
        if (space != std::string::npos) {
            told_ = payload.substr(0, space);
            listener_.message_stored(told_, payload.substr(space + 1));
        }
    } else if (channel == REDIS_MESSAGES_CHANNEL) {
        if (payload != told) {
            listener_.message_stored(payload, std::string());
        }
    } else if (ChunkKey key; channel == REDIS_CHUNKS_CHANNEL && parse_chunk_name(payload, key)) {
        listener_.chunk_stored(key);
    }
}

// The thread starts inside the initializer list and uses the other members at once, so thread_
// must stay the last one declared. The listener must outlive this object.
RedisChangeFeed::RedisChangeFeed(RedisAddress address, ChangeListener& listener)
    : address_(std::move(address)), listener_(listener), thread_([this] { _run(); }) {}

// The flag must be set before the join, which waits for the thread to notice it: within one poll
// interval while idle, longer during a connection attempt or a listener call.
RedisChangeFeed::~RedisChangeFeed() {
    stopping_.store(true);
    thread_.join();
}

void RedisChangeFeed::_run() {
    while (!stopping_.load()) {
        _listen_once();
        // Redis is away: try again a little later, watching the stop flag.
        for (int waited = 0; waited < 4 && !stopping_.load(); ++waited) {
            // Four waits of 250 ms put about a second between attempts, yet the stop flag is seen
            // within one of them.
            std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MILLISECONDS));
        }
    }
}

// Redis confirms each channel separately with the number subscribed so far, so the third
// confirmation carries 3.
constexpr long long SUBSCRIBED_CHANNELS = 3;

// Serves one connection until it fails or the feed stops; _run does the reconnecting.
void RedisChangeFeed::_listen_once() {
    timeval timeout{2, 0};
    OwnedContext context(redisConnectWithTimeout(address_.host.c_str(), address_.port, timeout));
    if (!context || context->err != 0) {
        return;
    }
    if (redisAppendCommand(context.get(), "SUBSCRIBE %s %s %s", REDIS_SENDERS_CHANNEL,
                           REDIS_MESSAGES_CHANNEL, REDIS_CHUNKS_CHANNEL) != REDIS_OK) {
        return;
    }
    // Made anew for each connection, so a senders notice from a lost one cannot hide a message on
    // the next.
    ChangeNotices notices(listener_);
    int done = 0;
    while (!done) {
        // One call may write only part of the command; `done` is set once the output buffer is
        // empty.
        if (redisBufferWrite(context.get(), &done) != REDIS_OK) {
            return;
        }
    }
    while (!stopping_.load()) {
        pollfd waiting{context->fd, POLLIN, 0};
        // The socket blocks, so it is read only after poll reports something; otherwise a quiet
        // channel would keep the thread from seeing the stop flag.
        const int ready = ::poll(&waiting, 1, POLL_MILLISECONDS);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (ready <= 0) {
            continue;
        }
        if (redisBufferRead(context.get()) != REDIS_OK) {
            return;  // the server went away
        }
        void* raw = nullptr;
        // One read can bring several replies or part of one. This takes the complete ones from the
        // buffer without touching the socket, and a null reply means more bytes are needed.
        while (redisGetReplyFromReader(context.get(), &raw) == REDIS_OK && raw != nullptr) {
            const std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(
                static_cast<redisReply*>(raw), &freeReplyObject);
            raw = nullptr;
            // ["message", channel, payload]. Once the last channel's subscription is
            // confirmed, nothing more is missed: what was before (the feed's start, a server
            // that was away) is asked of the store again.
            if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) {
                continue;
            }
            if (_reply_text(*reply->element[0]) == "subscribe") {
                if (reply->element[2]->type == REDIS_REPLY_INTEGER &&
                    reply->element[2]->integer == SUBSCRIBED_CHANNELS) {
                    listener_.changes_missed();
                }
                continue;
            }
            if (_reply_text(*reply->element[0]) != "message") {
                continue;
            }
            notices.take(_reply_text(*reply->element[1]), _reply_text(*reply->element[2]));
        }
    }
}

}  // namespace velorin::relay
