// SPDX-License-Identifier: Apache-2.0
#include "support/redis_server.hpp"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/free_port.hpp"

// Runs redis-server as a child process and controls it with signals and short hiredis connections,
// one for each command. The constructor and start() both rely on _launch, which spawns the child
// and then polls until it answers or exits. A positive pid_ means there is a child to kill and
// reap, and -1 means there is none. The port and the data folder belong to the object rather than
// to the child, so a stop followed by a start comes back at the same address and in the same
// folder.
extern char** environ;

namespace velorin::testing {
namespace {

using OwnedContext = std::unique_ptr<redisContext, decltype(&redisFree)>;

OwnedContext _connect(int port) {
    // One second to connect, no microseconds.
    const timeval timeout{1, 0};
    return OwnedContext(redisConnectWithTimeout("127.0.0.1", port, timeout), &redisFree);
}

bool _answers(int port) {
    const OwnedContext context = _connect(port);
    // hiredis reports a failed connection through err on a context it still returns; a null
    // context means it could not even allocate one.
    if (!context || context->err != 0) {
        return false;
    }
    auto* reply = static_cast<redisReply*>(redisCommand(context.get(), "PING"));
    // Redis answers PING with a status reply. An error reply, as it gives while still loading its
    // data, has another type and counts as not ready yet.
    const bool pong = reply != nullptr && reply->type == REDIS_REPLY_STATUS;
    freeReplyObject(reply);
    return pong;
}

}  // namespace

// Tries another port only when _launch returns false, which means the child exited. An exception
// from _launch ends the attempts at once.
RedisServer::RedisServer(bool durable) : durable_(durable) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        port_ = free_loopback_port();
        if (_launch()) {
            return;
        }
    }
    throw std::runtime_error("redis-server did not start");
}

RedisServer::~RedisServer() {
    stop();
}

std::string RedisServer::uri(int database) const {
    return "redis://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(database);
}

bool RedisServer::_launch() {
    const std::string port = std::to_string(port_);
    const std::string dir = folder_.path().string();
    const std::string log = (folder_.path() / "redis.log").string();
    // "--appendfsync" takes effect only when the append-only file is on. "--daemonize no" keeps
    // the server as our direct child, so pid_ stays the process that kill and waitpid act on.
    std::vector<std::string> arguments = {"redis-server",
                                          "--port",
                                          port,
                                          "--bind",
                                          "127.0.0.1",
                                          "--save",
                                          "",
                                          "--appendonly",
                                          durable_ ? "yes" : "no",
                                          "--appendfsync",
                                          "always",
                                          "--dir",
                                          dir,
                                          "--logfile",
                                          log,
                                          "--daemonize",
                                          "no"};
    // These pointers lead into the strings of `arguments`, which must stay alive and unchanged
    // until the spawn call returns. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned =
        posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // A failed spawn leaves no child, so pid_ must not hold a number that stop() would signal.
        // This throws instead of returning false because another port would not help.
        pid_ = -1;
        throw std::runtime_error("cannot run redis-server (is it installed?)");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // WNOHANG makes waitpid return 0 while the child still runs. Getting its pid back means it
        // has exited and is reaped, so the number must be forgotten: the system may give it to
        // another process.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;  // it could not bind the port
            return false;
        }
        if (_answers(port_)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child runs but does not answer, so it is killed before the throw; in the constructor no
    // destructor would follow to do it.
    stop();
    throw std::runtime_error("redis-server did not answer on port " + port);
}

// SIGKILL leaves the server no chance to write anything on its way out, as in a crash. Waiting for
// the child reaps it and ensures that it is gone before a later start. A second call does nothing.
void RedisServer::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// Does nothing while a child is held. Otherwise it keeps port_, unlike the constructor, because
// clients already hold the address; the pauses between the tries add up to about 5 seconds.
void RedisServer::start() {
    if (pid_ > 0) {
        return;
    }
    // The port was ours a moment ago; a few tries ride out a slow release.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (_launch()) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("redis-server could not take port " + std::to_string(port_) +
                             " again");
}

// FLUSHALL empties every database of the server, not just the one a uri() names. A failed
// connection leaves the reply null, which ends in the same exception as an error reply.
void RedisServer::flush_all() {
    const OwnedContext context = _connect(port_);
    auto* reply = context && context->err == 0
                      ? static_cast<redisReply*>(redisCommand(context.get(), "FLUSHALL"))
                      : nullptr;
    const bool flushed = reply != nullptr && reply->type == REDIS_REPLY_STATUS;
    freeReplyObject(reply);
    if (!flushed) {
        throw std::runtime_error("cannot empty the test Redis");
    }
}

void RedisServer::reset_command_counts() {
    const OwnedContext context = _connect(port_);
    auto* reply = context && context->err == 0
                      ? static_cast<redisReply*>(redisCommand(context.get(), "CONFIG RESETSTAT"))
                      : nullptr;
    const bool reset = reply != nullptr && reply->type == REDIS_REPLY_STATUS;
    freeReplyObject(reply);
    if (!reset) {
        throw std::runtime_error("cannot reset the test Redis's statistics");
    }
}

std::uint64_t RedisServer::command_calls(const std::string& command) {
    const OwnedContext context = _connect(port_);
    auto* reply = context && context->err == 0
                      ? static_cast<redisReply*>(redisCommand(context.get(), "INFO commandstats"))
                      : nullptr;
    if (reply == nullptr || reply->type != REDIS_REPLY_STRING) {
        freeReplyObject(reply);
        throw std::runtime_error("cannot read the test Redis's statistics");
    }
    // Copied out with its length before the reply that owns the bytes is freed.
    const std::string text(reply->str, reply->len);
    freeReplyObject(reply);
    const std::string name = "cmdstat_" + command + ":calls=";
    const auto at = text.find(name);
    // In "cmdstat_get:calls=3,usec=..." the number starts right after "calls=" and stoull stops at
    // the comma, giving 3. Redis lists no line for a command that has not run since the reset,
    // hence the 0.
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + name.size()));
}

// The static is built on the first call and destroyed at normal program exit, which stops the
// child. Tests that use it share its data and its command counts.
RedisServer& shared_redis_server() {
    static RedisServer server;
    return server;
}

}  // namespace velorin::testing
