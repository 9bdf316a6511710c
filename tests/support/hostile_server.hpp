// SPDX-License-Identifier: Apache-2.0
#pragma once

// A loopback TCP server that answers each connection with a script written byte by byte, for
// answers no well-behaved HTTP server gives: endless or lying bodies, trickles, odd redirects.
// One request per connection; the connection is closed when the script returns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velorin::testing {

class HostileServer;

class HostileConnection {
  public:
    // The request line and headers as received.
    const std::string& request_head() const { return head_; }
    // Sends every byte; false once the client has hung up or the server is stopping.
    bool send(std::string_view bytes);
    // Sleeps; false (early) when the server is stopping.
    bool pause(std::chrono::milliseconds duration);
    // A larger kernel send buffer than the server's small default, for scripts that send many
    // MiB quickly rather than count what the client took.
    void widen_send_buffer();

  private:
    friend class HostileServer;
    HostileConnection(HostileServer& server, int fd) : server_(server), fd_(fd) {}

    HostileServer& server_;
    int fd_;
    std::string head_;
};

class HostileServer {
  public:
    using Script = std::function<void(HostileConnection&)>;

    explicit HostileServer(Script script);
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Body and header bytes handed to the kernel, over every connection.
    std::uint64_t bytes_sent() const { return bytes_sent_.load(); }
    std::size_t connections() const { return connections_.load(); }
    // True once a client closed its connection while a script was still sending to it.
    bool client_hung_up() const { return hung_up_.load(); }

  private:
    friend class HostileConnection;
    void _accept_loop();
    void _serve(int fd);

    Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> bytes_sent_{0};
    std::atomic<std::size_t> connections_{0};
    std::atomic<bool> hung_up_{false};
    std::mutex workers_lock_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// The status line and headers of an answer, ending with the blank line.
std::string http_head(int status, const std::vector<std::string>& headers);

}  // namespace velorin::testing
