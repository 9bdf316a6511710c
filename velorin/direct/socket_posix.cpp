// SPDX-License-Identifier: Apache-2.0
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "velorin/direct/socket.hpp"

namespace velorin::detail {
namespace {

// Wraps the POSIX and Linux calls beneath direct links: address conversion, listening, connecting,
// polling, and a custom BIO through which OpenSSL sends and receives. A descriptor is held by one
// Socket, while the BIO only borrows its number, so the Socket must stay open while TLS uses it. A
// connect is begun by start_connect, awaited with poll_items and judged by connect_error. Setup
// failures throw, whereas a failed accept or connect comes back as an invalid Socket. A Waker is a
// pipe whose read end sits among the polled items.
void _set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string _errno_text(int error) {
    return std::strerror(error);
}

// Returns the length of the structure for the chosen family, which connect needs beside the
// pointer. Address bytes are already in network order and are copied as they are; only the port is
// swapped.
socklen_t _to_sockaddr(const IpAddress& address, std::uint16_t port, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (address.v6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        std::memcpy(&v6->sin6_addr, address.bytes.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, address.bytes.data(), 4);
    return sizeof(sockaddr_in);
}

// ---- The BIO ----------------------------------------------------------------------------------
// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a reset connection; a
// library must not change the process's signal handling, so this one sends with MSG_NOSIGNAL.

int _bio_fd(BIO* bio) {
    // The data pointer holds the descriptor number itself, not an address, so there is nothing to
    // dereference or free.
    return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

// Returns 1 or 0 as OpenSSL's write_ex callbacks do; on 0, the retry flag alone tells a full
// socket buffer from a broken connection. The flags are cleared first, or one left from an earlier
// call would make a real failure look like a wait.
int _bio_write(BIO* bio, const char* data, size_t size, size_t* written) {
    BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(_bio_fd(bio), data, size, MSG_NOSIGNAL);
    if (sent >= 0) {
        *written = static_cast<size_t>(sent);
        return 1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        BIO_set_retry_write(bio);
    return 0;
}

int _bio_read(BIO* bio, char* data, size_t size, size_t* read) {
    BIO_clear_retry_flags(bio);
    const ssize_t got = ::recv(_bio_fd(bio), data, size, 0);
    if (got > 0) {
        *read = static_cast<size_t>(got);
        return 1;
    }
    // A result of 0 is the peer's end of stream. It gets no retry flag, because waiting for more
    // data would never end.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return 0;
}

// Nothing is buffered here, so a flush has no work, but it must report success: OpenSSL flushes
// after writing handshake messages and does not go on while that fails. Other commands answer 0,
// for unsupported.
long _bio_ctrl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int _bio_create(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

// Built once, on first use, and shared by all these BIOs for the life of the process, since each
// new index uses up one of a limited set of BIO types. No destroy callback is set, so freeing a
// BIO leaves the descriptor open.
BIO_METHOD* _bio_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velorin direct socket");
        if (made == nullptr)
            throw std::runtime_error("Could not make a socket BIO.");
        BIO_meth_set_write_ex(made, _bio_write);
        BIO_meth_set_read_ex(made, _bio_read);
        BIO_meth_set_ctrl(made, _bio_ctrl);
        BIO_meth_set_create(made, _bio_create);
        return made;
    }();
    return method;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    // A self-move would otherwise close the descriptor and lose it.
    if (this != &other) {
        reset();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void Socket::reset() {
    if (fd_ >= 0)
        ::close(fd_);
    // Forgetting the number makes a second reset harmless; closing it again could hit an unrelated
    // descriptor that has since been given the same number.
    fd_ = -1;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    if (text.empty() || text.size() > INET6_ADDRSTRLEN)
        return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise. Text with a NUL
    // inside is cut short here and then fails the comparison below. That comparison also refuses
    // "2001:DB8::1", which is written back as "2001:db8::1".
    const std::string copy(text);
    IpAddress address;
    if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
        address.v6 = false;
    } else if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
        address.v6 = true;
    } else {
        return std::nullopt;
    }
    // One spelling per address, so that lists compare and deduplicate as text.
    if (ip_address_text(address) != text)
        return std::nullopt;
    return address;
}

std::string ip_address_text(const IpAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
    return text;
}

// Returns an empty list when the system call fails. Loopback addresses are included and duplicates
// are kept, so a caller that wants neither has to filter.
std::vector<IpAddress> interface_addresses() {
    std::vector<IpAddress> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address is listed with a null pointer, which must be checked
        // before the family is read.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0)
            continue;
        IpAddress address;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            std::memcpy(address.bytes.data(), &v4->sin_addr, 4);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            address.v6 = true;
            std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
        } else {
            continue;
        }
        found.push_back(address);
    }
    freeifaddrs(list);
    return found;
}

// Takes the first line of the first file that has anything left after trailing spaces and carriage
// returns are cut; an unreadable or blank file just moves on to the next path.
std::string read_machine_id() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream file(path);
        std::string line;
        if (file && std::getline(file, line)) {
            while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
                line.pop_back();
            if (!line.empty())
                return line;
        }
    }
    return {};
}

Socket listen_on_any(int backlog) {
    // One dual-stack socket where the system has IPv6; an IPv4 socket where it has not.
    Socket socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length = 0;
    if (socket.valid()) {
        const int off = 0;
        // Turning V6ONLY off lets IPv4 peers reach the same port; peer_text undoes the mapped form
        // in which they then appear.
        setsockopt(socket.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_any;
        length = sizeof(sockaddr_in6);
        // The port is still zero, so the system picks a free one, which local_port reads back. A
        // failed bind drops the socket and so leads into the IPv4 attempt below.
        if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), length) != 0)
            socket.reset();
    }
    if (!socket.valid()) {
        socket = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket.valid())
            throw std::runtime_error("Could not make a listening socket: " + _errno_text(errno));
        // Clears what the IPv6 attempt may have written, as both structures share this storage.
        std::memset(&address, 0, sizeof address);
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof(sockaddr_in);
        if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), length) != 0)
            throw std::runtime_error("Could not bind a listening socket: " + _errno_text(errno));
    }
    if (::listen(socket.fd(), backlog) != 0)
        throw std::runtime_error("Could not listen: " + _errno_text(errno));
    _set_nonblocking(socket.fd());
    return socket;
}

std::uint16_t local_port(const Socket& socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

Socket accept_connection(const Socket& listener) {
    // On Linux an accepted socket does not inherit the listener's nonblocking flag, so both flags
    // are asked for here.
    Socket accepted(::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    return accepted;
}

Socket start_connect(const IpAddress& address, std::uint16_t port) {
    Socket socket(
        ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.valid())
        return socket;
    sockaddr_storage target{};
    const socklen_t length = _to_sockaddr(address, port, target);
    // EINPROGRESS is the usual result for a nonblocking connect: the socket is returned still
    // connecting, and its outcome is known only once it turns writable.
    if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&target), length) != 0 &&
        errno != EINPROGRESS)
        socket.reset();
    return socket;
}

std::string connect_error(const Socket& socket) {
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so ask once per connect and keep the answer; a second call
    // could report success for a failed one.
    if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    return error == 0 ? std::string() : _errno_text(error);
}

std::string peer_text(const Socket& socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    IpAddress ip;
    std::uint16_t port = 0;
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        std::memcpy(ip.bytes.data(), &v6->sin6_addr, 16);
        ip.v6 = true;
        port = ntohs(v6->sin6_port);
        // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d.
        static constexpr std::uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(ip.bytes.data(), MAPPED, 12) == 0) {
            std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
            std::memset(ip.bytes.data() + 4, 0, 12);
            ip.v6 = false;
        }
    } else {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        std::memcpy(ip.bytes.data(), &v4->sin_addr, 4);
        port = ntohs(v4->sin_port);
    }
    const std::string text = ip_address_text(ip);
    return (ip.v6 ? "[" + text + "]" : text) + ":" + std::to_string(port);
}

void tune_link_socket(const Socket& socket) {
    const int on = 1;
    // Sends small writes at once instead of holding them until earlier data is acknowledged.
    setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void shutdown_writes(const Socket& socket) {
    ::shutdown(socket.fd(), SHUT_WR);
}

// The caller owns the BIO until it hands it to an SSL. Moving the Socket is fine, since the number
// stays the same, but closing it leaves the BIO with a dead descriptor.
BIO* new_socket_bio(const Socket& socket) {
    BIO* bio = BIO_new(_bio_method());
    if (bio == nullptr)
        throw std::runtime_error("Could not make a socket BIO.");
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket.fd())));
    return bio;
}

Waker::Waker() {
    int fds[2];
    // Both ends must be nonblocking: drain relies on read failing once the pipe is empty, and wake
    // must not stall on a full one.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error("Could not make a pipe: " + _errno_text(errno));
    read_fd_ = fds[0];
    write_fd_ = fds[1];
}

Waker::~Waker() {
    ::close(read_fd_);
    ::close(write_fd_);
}

void Waker::wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(write_fd_, &byte, 1);  // a full pipe wakes too
}

// Empties the pipe, so that many wakes collapse into one; bytes left behind would make the next
// poll return at once.
void Waker::drain() {
    char buffer[64];
    while (::read(read_fd_, buffer, sizeof buffer) > 0) {
    }
}

void poll_items(std::vector<PollItem>& items, int timeout_ms) {
    std::vector<pollfd> fds(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        fds[i].fd = items[i].fd;
        fds[i].events = static_cast<short>((items[i].want_read ? POLLIN : 0) |
                                           (items[i].want_write ? POLLOUT : 0));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    for (std::size_t i = 0; i < items.size(); ++i) {
        // On a timeout or a failed poll every result becomes false, so flags from an earlier round
        // never survive. An item with a negative descriptor is skipped by poll and reports
        // nothing.
        const short got = ready > 0 ? fds[i].revents : 0;
        items[i].readable = (got & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
        items[i].writable = (got & (POLLOUT | POLLERR | POLLHUP)) != 0;
    }
}

}  // namespace velorin::detail
