// SPDX-License-Identifier: Apache-2.0
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace velorin::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Opens a blocking TCP connection to a loopback port and reads HTTP answers out of the raw byte
// stream. Bytes from the socket gather in pending_ through _fill, and read_answer cuts one answer
// off its front, so bytes of the next answer stay there for the next call. Reads share one
// deadline per call: _wait_ms turns it into the time left, clamped at zero because poll takes a
// negative timeout as no limit.
int _wait_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// Finds a line such as "VmRSS:   1234 kB" and gives 1234: the + 1 skips the colon, and strtoull
// skips the blanks and stops before the unit.
std::uint64_t _status_kib(const std::string& text, const std::string& name) {
    const auto at = text.find(name + ":");
    return at == std::string::npos
               ? 0
               : std::strtoull(text.c_str() + at + name.size() + 1, nullptr, 10);
}

}  // namespace

RawConnection::RawConnection(int port, const std::string& from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && !from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // The local port stays 0, so the system picks a free one and only the source address is
        // fixed.
        if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot connect from " + from);
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // A constructor that throws gets no destructor call, so the socket must be closed here.
        if (fd_ >= 0) {
            ::close(fd_);
        }
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    // Sends small writes at once instead of holding them back to be merged, which matters when a
    // test trickles bytes.
    const int yes = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(other.fd_), pending_(std::move(other.pending_)) {
    // Leaves the moved-from object without a descriptor, so that its destructor does not close the
    // one now owned here.
    other.fd_ = -1;
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the test program. A short write is carried on by the loop.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// False stands for a timeout, an end of stream and a socket error alike.
bool RawConnection::_fill(Clock::time_point deadline) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, _wait_ms(deadline)) <= 0) {
        return false;
    }
    char block[16384];
    const ssize_t got = ::recv(fd_, block, sizeof block, 0);
    if (got <= 0) {
        return false;
    }
    pending_.append(block, static_cast<std::size_t>(got));
    return true;
}

std::optional<RawAnswer> RawConnection::read_answer(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!_fill(deadline)) {
            return std::nullopt;
        }
    }
    RawAnswer answer;
    answer.head = pending_.substr(0, head_end);
    // In "HTTP/1.1 200 OK" the first space is at 8, so the number is read from 9.
    answer.status = std::atoi(answer.head.c_str() + answer.head.find(' ') + 1);
    std::size_t length = 0;
    for (const char* name : {"Content-Length:", "content-length:"}) {
        if (const auto at = answer.head.find(name); at != std::string::npos) {
            // Both spellings of the name are 15 characters long, colon included. Without either
            // header the length stays 0 and the body is empty.
            length = std::strtoull(answer.head.c_str() + at + 15, nullptr, 10);
        }
    }
    // The 4 is the blank line's "\r\n\r\n": with head_end 40 and length 5, the body starts at 44
    // and 49 bytes are needed.
    while (pending_.size() < head_end + 4 + length) {
        if (!_fill(deadline)) {
            return std::nullopt;
        }
    }
    answer.body = pending_.substr(head_end + 4, length);
    pending_.erase(0, head_end + 4 + length);
    return answer;
}

bool RawConnection::closed_within(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    do {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, _wait_ms(deadline)) <= 0) {
            // In a do-while loop this jumps to the time check, so even a zero limit polls once.
            continue;
        }
        char block[16384];
        if (::recv(fd_, block, sizeof block, 0) <= 0) {
            return true;
        }
    } while (Clock::now() < deadline);
    return false;
}

MemoryUse memory_use(const std::string& pid) {
    std::ifstream file("/proc/" + pid + "/status");
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    return {_status_kib(text, "VmRSS") * 1024, _status_kib(text, "VmHWM") * 1024};
}

}  // namespace velorin::testing
