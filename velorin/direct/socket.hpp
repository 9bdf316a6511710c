// SPDX-License-Identifier: Apache-2.0
#pragma once

// The few socket operations direct links need, behind one seam so that the rest of the folder
// stays portable: numeric addresses, the interfaces' addresses, a listening socket, nonblocking
// connects, a wake-up channel for poll loops, and a socket BIO for OpenSSL that never raises
// SIGPIPE. Everything is nonblocking.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>

namespace velorin::detail {

// A numeric IPv4 or IPv6 address; IPv4 uses the first four bytes.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};

    bool operator==(const IpAddress&) const = default;
};

// Only the canonical numeric form (what ip_address_text writes back); never resolves a name.
std::optional<IpAddress> parse_ip_address(std::string_view text);
std::string ip_address_text(const IpAddress& address);

// The addresses of the interfaces that are up, in the order the system lists them.
std::vector<IpAddress> interface_addresses();

// The machine's stable identifier, or empty when the system has none to read.
std::string read_machine_id();

// An owned socket, closed when it goes away.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { reset(); }
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset();

  private:
    int fd_ = -1;
};

// A nonblocking TCP socket listening on every address (IPv6 and IPv4 on one port where the
// system allows it) on an ephemeral port. Throws std::runtime_error.
Socket listen_on_any(int backlog);
std::uint16_t local_port(const Socket& socket);

// One pending connection, or an invalid socket when none is waiting (or accept failed).
Socket accept_connection(const Socket& listener);

// Starts a nonblocking connect; an invalid socket when it failed at once.
Socket start_connect(const IpAddress& address, std::uint16_t port);
// After the socket turned writable: empty when connected, else the reason.
std::string connect_error(const Socket& socket);

// "address:port" of the other end ("[v6]:port"), or empty.
std::string peer_text(const Socket& socket);

// TCP_NODELAY and large buffers for a link that moves chunks.
void tune_link_socket(const Socket& socket);
// After a clean shutdown: no more writes; the peer sees end of stream.
void shutdown_writes(const Socket& socket);

// A BIO over a socket it does not own: send with MSG_NOSIGNAL, recv, retry flags on EAGAIN.
BIO* new_socket_bio(const Socket& socket);

// Lets one thread interrupt another's poll.
class Waker {
  public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    void wake();
    void drain();
    int fd() const { return read_fd_; }

  private:
    int read_fd_ = -1;
    int write_fd_ = -1;
};

struct PollItem {
    int fd = -1;
    bool want_read = false;
    bool want_write = false;
    // Results.
    bool readable = false;  // also set on hang-up and errors, so the next read sees them
    bool writable = false;
};

// Waits up to `timeout_ms` (negative: no limit) for any item; fills the results.
void poll_items(std::vector<PollItem>& items, int timeout_ms);

}  // namespace velorin::detail
