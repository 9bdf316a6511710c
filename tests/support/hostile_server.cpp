// SPDX-License-Identifier: Apache-2.0
#include "support/hostile_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace velorin::testing {
namespace {

// Accepts loopback connections and gives each its own thread, which reads one whole request and
// then lets the script write the answer through a HostileConnection. The connection updates the
// server's atomic counters as it sends, so a test can read them while scripts run. Waits go in
// short steps to notice the stopping flag, which the destructor sets before it joins the threads.
// A script has to return for that join to finish.
constexpr int POLL_STEP_MS = 20;
// Checked between reads, so a head can overshoot by up to one buffer. A head that reaches the
// limit without its blank line gets no answer, and the connection is closed.
constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;

// The value of Content-Length in a request head, 0 when there is none.
std::size_t _content_length(const std::string& head) {
    // Lowercasing keeps each byte in its place, so a position found in this copy is also valid in
    // `head`.
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The leading line break ties the name to the start of a line, so "X-Content-Length:" does not
    // match.
    const std::size_t found = lower.find("\r\ncontent-length:");
    if (found == std::string::npos)
        return 0;
    // sizeof counts the terminating NUL, hence the minus 1. strtoull skips the blank after the
    // colon and stops at the line end, so "Content-Length: 12" gives 12.
    return static_cast<std::size_t>(
        std::strtoull(head.c_str() + found + sizeof("\r\ncontent-length:") - 1, nullptr, 10));
}

// Waits for `events` on `fd`; false when the server stops first.
bool _wait(int fd, short events, const std::atomic<bool>& stopping) {
    while (!stopping.load()) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, POLL_STEP_MS);
        // poll also reports errors and hang-ups this way, so true means that there is something to
        // act on, not that the next call succeeds.
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
    return false;
}

}  // namespace

std::string http_head(int status, const std::vector<std::string>& headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
    for (const std::string& header : headers)
        head += header + "\r\n";
    return head + "\r\n";
}

bool HostileConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        if (!_wait(fd_, POLLOUT, server_.stopping_))
            return false;
        // MSG_NOSIGNAL makes a write to a closed connection return an error; without it SIGPIPE
        // would end the test program.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            server_.hung_up_ = true;
            return false;
        }
        server_.bytes_sent_ += static_cast<std::uint64_t>(sent);
        // The kernel may take only part of the data: if it takes 4 of 10 bytes, the loop goes on
        // with the other 6.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool HostileConnection::pause(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
        if (server_.stopping_.load())
            return false;
        // Sleeps in steps of at most 20 ms, so a 50 ms pause takes three steps and can overrun
        // slightly.
        std::this_thread::sleep_for(std::min(duration, std::chrono::milliseconds(POLL_STEP_MS)));
    }
    return !server_.stopping_.load();
}

void HostileConnection::widen_send_buffer() {
    const int buffer = 4 * 1024 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
}

HostileServer::HostileServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        throw std::runtime_error("cannot make a socket");
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so bind lets the kernel choose a free one and getsockname writes it
    // back into `address`. On failure the socket is closed by hand, because no destructor runs
    // when a constructor throws.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("cannot listen on a loopback port");
    }
    port_ = ntohs(address.sin_port);
    // Started last, once nothing more can throw for the socket and the port is known.
    acceptor_ = std::thread([this] { _accept_loop(); });
}

HostileServer::~HostileServer() {
    stopping_ = true;
    // The acceptor is joined before the workers, since only it adds to workers_; after this the
    // list no longer grows.
    acceptor_.join();
    std::lock_guard lock(workers_lock_);
    for (std::thread& worker : workers_)
        worker.join();
    ::close(listen_fd_);
}

void HostileServer::_accept_loop() {
    while (_wait(listen_fd_, POLLIN, stopping_)) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // A small send buffer keeps what the kernel holds for a slow reader small, so the bytes
        // counted as sent are close to what the client took.
        const int buffer = 16 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        ++connections_;
        std::lock_guard lock(workers_lock_);
        workers_.emplace_back([this, fd] { _serve(fd); });
    }
}

void HostileServer::_serve(int fd) {
    HostileConnection connection(*this, fd);
    std::string received;
    char buffer[4096];
    bool complete = false;
    while (!complete && received.size() < MAX_HEAD_BYTES && _wait(fd, POLLIN, stopping_)) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(got));
        const std::size_t end = received.find("\r\n\r\n");
        if (end == std::string::npos)
            continue;
        // Keeps the line break of the last header but not the blank line, so each line of the head
        // ends the same way.
        connection.head_ = received.substr(0, end + 2);
        // Take the request body too, so the client is never stuck sending it.
        std::size_t body_left = _content_length(connection.head_);
        // The 4 bytes are the separator. With 120 bytes received and `end` at 96, 20 belong to the
        // body; a Content-Length of 50 then leaves 30 to read.
        const std::size_t have = received.size() - end - 4;
        // The min keeps this unsigned value from wrapping when more bytes arrived than the body
        // has.
        body_left -= std::min(body_left, have);
        while (body_left > 0 && _wait(fd, POLLIN, stopping_)) {
            const ssize_t more = ::recv(fd, buffer, std::min(sizeof buffer, body_left), 0);
            if (more <= 0)
                break;
            body_left -= static_cast<std::size_t>(more);
        }
        complete = body_left == 0;
    }
    if (complete)
        script_(connection);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace velorin::testing
