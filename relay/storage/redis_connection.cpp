// SPDX-License-Identifier: Apache-2.0
#include "relay/storage/redis_connection.hpp"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>

#include "relay/storage/storage.hpp"

namespace velorin::relay {
namespace {

// 1500 ms becomes 1 s and 500000 us; the remainder keeps tv_usec below one million.
timeval _timeval(std::chrono::milliseconds duration) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(duration.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>(duration.count() % 1000 * 1000);
    return value;
}

// Gives the lowercase hex digest by which Redis names a cached script. It covers the exact bytes,
// so any change to the text gives another name.
std::string _sha1_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // Two hex digits and the terminating zero.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace

void RedisReplyDeleter::operator()(redisReply* reply) const {
    freeReplyObject(reply);
}

// The digest is taken from `source` because `text` has been moved from; this needs `source` to be
// declared before `sha1`.
RedisScript::RedisScript(std::string text) : source(std::move(text)), sha1(_sha1_hex(source)) {}

// Owns its context, so a connection dropped from the pool or abandoned by an exception is closed.
struct RedisPool::Connection {
    explicit Connection(redisContext* opened) : context(opened) {}
    ~Connection() { redisFree(context); }
    redisContext* context;
};

RedisPool::RedisPool(RedisAddress address, std::chrono::milliseconds timeout)
    : address_(std::move(address)), timeout_(timeout) {}

// Defined here, where Connection is a complete type and can be destroyed.
RedisPool::~RedisPool() = default;

// Returns a connection ready for commands, with time-outs set and the database selected, or throws
// StorageUnavailable.
RedisPool::OwnedConnection RedisPool::_connect() const {
    redisContext* context =
        redisConnectWithTimeout(address_.host.c_str(), address_.port, _timeval(timeout_));
    const std::string where = address_.host + ":" + std::to_string(address_.port);
    if (context == nullptr) {
        throw StorageUnavailable("Redis at " + where + ": out of memory");
    }
    // Wrapped before the error check so that each throw below frees the context.
    auto connection = std::make_unique<Connection>(context);
    if (context->err != 0) {
        throw StorageUnavailable("Redis at " + where + ": " + context->errstr);
    }
    // The time-out given at connect time does not cover later commands; without this one a silent
    // server would block a worker for good.
    redisSetTimeout(context, _timeval(timeout_));
    redisEnableKeepAlive(context);
    // A new connection starts in database 0, so only another one has to be selected.
    if (address_.database != 0) {
        RedisReply selected(
            static_cast<redisReply*>(redisCommand(context, "SELECT %d", address_.database)));
        // A null reply means the connection failed and has no text to add; an error reply brings
        // its own.
        if (!selected || selected->type == REDIS_REPLY_ERROR) {
            throw StorageUnavailable("Redis at " + where + ": cannot select database " +
                                     std::to_string(address_.database) +
                                     (selected ? std::string(": ") + selected->str : ""));
        }
    }
    return connection;
}

// Sends one command and returns whatever Redis answers, error replies included; command() and
// run() turn those into exceptions.
RedisReply RedisPool::_send(const std::vector<std::string_view>& arguments) {
    std::vector<const char*> pointers;
    std::vector<std::size_t> sizes;
    for (const std::string_view argument : arguments) {
        // Lengths travel with the pointers, so arguments may hold zero bytes and need no
        // terminator.
        pointers.push_back(argument.data());
        sizes.push_back(argument.size());
    }
    // A pooled connection may have died while it lay idle (Redis restarted); a command on it
    // fails before reaching any server, so it is sent once more on a new connection. A failure
    // on a fresh connection, or a time-out, could follow a command that did run: it is reported.
    for (bool pooled = true;;) {
        OwnedConnection connection;
        {
            // The mutex covers only the idle list. The connection belongs to this call while the
            // command runs, so threads do not wait for each other's replies.
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                connection = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!connection) {
            pooled = false;
            connection = _connect();
        }
        errno = 0;
        RedisReply reply(static_cast<redisReply*>(
            redisCommandArgv(connection->context, static_cast<int>(arguments.size()),
                             pointers.data(), sizes.data())));
        // An error reply also proves the connection works, so it goes back to the pool. Without a
        // reply it is not returned and closes at the end of this round.
        if (reply) {
            std::lock_guard lock(mutex_);
            idle_.push_back(std::move(connection));
            return reply;
        }
        // Read straight after the command, before another call can change errno.
        const bool timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
        const std::string why = connection->context->errstr;
        if (!pooled || timed_out) {
            throw StorageUnavailable("Redis at " + address_.host + ":" +
                                     std::to_string(address_.port) + ": " + why);
        }
        // Allows one retry at most: a second failure throws, whichever connection it came from.
        pooled = false;
        std::lock_guard lock(mutex_);
        idle_.clear();  // they went down with the server
    }
}

// For commands where an error reply is a failure: the caller gets a reply that is not an error, or
// an exception.
RedisReply RedisPool::command(const std::vector<std::string_view>& arguments) {
    RedisReply reply = _send(arguments);
    if (reply->type == REDIS_REPLY_ERROR) {
        throw StorageUnavailable("Redis: " + std::string(reply->str, reply->len));
    }
    return reply;
}

RedisReply RedisPool::run(const RedisScript& script,
                          const std::vector<std::string_view>& arguments) {
    // "0" is the number of keys, so the script finds all its arguments in ARGV.
    std::vector<std::string_view> call = {"EVALSHA", script.sha1, "0"};
    call.insert(call.end(), arguments.begin(), arguments.end());
    RedisReply reply = _send(call);
    // NOSCRIPT means the script did not run, so sending it again cannot apply it twice. EVAL also
    // caches the source, and later calls succeed by digest until Redis loses its cache.
    if (reply->type == REDIS_REPLY_ERROR &&
        std::string_view(reply->str, reply->len).starts_with("NOSCRIPT")) {
        call[0] = "EVAL";
        call[1] = script.source;
        reply = _send(call);
    }
    if (reply->type == REDIS_REPLY_ERROR) {
        throw StorageUnavailable("Redis: " + std::string(reply->str, reply->len));
    }
    return reply;
}

}  // namespace velorin::relay
