// SPDX-License-Identifier: Apache-2.0
// Peak memory of one mailbox poll whose answer is far larger than the client reads (a relay that
// sends a whole backlog at once, or pads its answer): a loopback server sends MIB MiB of small
// messages, with or without a Content-Length, and the client's peak RSS before and after the
// poll is printed. Prints figures only.
//
// Usage: bench_poll_memory [MIB=50]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "velorin/common/errors.hpp"
#include "velorin/net/relay_client.hpp"

namespace {

long _peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long _now_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

// One answer: `mib` MiB of messages, each with `filler_bytes` of ciphertext.
void _serve_once(int listener, std::size_t mib, std::size_t filler_bytes, bool chunked) {
    const int fd = ::accept(listener, nullptr, nullptr);
    char request[8192];
    (void)!::recv(fd, request, sizeof request, 0);
    const std::string filler(filler_bytes, 'A');
    std::string messages = R"({"messages": [)";
    std::size_t seq = 0;
    while (messages.size() < mib * 1024 * 1024) {
        messages += (seq > 0 ? "," : "");
        messages += R"({"seq": )" + std::to_string(++seq) +
                    R"(, "type": "secure", "sender": "ABCDEFGH", "ciphertext": ")" + filler +
                    R"("})";
    }
    messages += "]}";
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                    : "Content-Length: " + std::to_string(messages.size()) + "\r\n\r\n";
    (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (std::size_t at = 0; at < messages.size(); at += 65536) {
        const std::string piece = messages.substr(at, 65536);
        std::string framed = piece;
        if (chunked) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            framed = size + piece + "\r\n";
        }
        if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) < 0)
            break;
    }
    ::close(fd);
}

// In a process of its own, so that its peak is its own.
void _measure(std::uint16_t port, std::size_t mib, std::size_t filler_bytes, bool chunked) {
    const velorin::RelayClient client("http://127.0.0.1:" + std::to_string(port));
    const long before = _now_kib();
    std::size_t count = 0;
    try {
        // As a session reads it: each message handled, then dropped.
        count =
            client.get_message_page("BENCHSESS2", 0, "", {}, [](const nlohmann::json&) {}).count;
    } catch (const std::exception& error) {
        std::printf("poll failed: %s\n", error.what());
    }
    std::printf(
        "%zu MiB answer of %zu-byte messages (%s): %zu messages read, RSS before %.1f "
        "MiB, peak %.1f MiB\n",
        mib, filler_bytes + 60, chunked ? "chunked" : "Content-Length", count, before / 1024.0,
        _peak_kib() / 1024.0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
    // From messages with almost nothing in them (the most parsed values per byte) to ones of a
    // few KiB.
    for (const std::size_t filler : {0, 300, 4000}) {
        for (const bool chunked : {false, true}) {
            const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::listen(listener, 1);
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
            const pid_t server = ::fork();
            if (server == 0) {
                _serve_once(listener, mib, filler, chunked);
                ::_exit(0);
            }
            ::close(listener);
            const pid_t client = ::fork();
            if (client == 0) {
                _measure(ntohs(address.sin_port), mib, filler, chunked);
                ::_exit(0);
            }
            ::waitpid(client, nullptr, 0);
            ::waitpid(server, nullptr, 0);
        }
    }
    return 0;
}
