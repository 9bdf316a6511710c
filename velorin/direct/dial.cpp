// SPDX-License-Identifier: Apache-2.0
#include "velorin/direct/dial.hpp"

#include <algorithm>
#include <cmath>

namespace velorin::detail {
namespace {

// Races connects to several addresses on the calling thread, moves each socket that connects into
// a TLS handshake and hands back the first connection whose handshake completes. One poll covers
// the live attempts; its timeout runs to the nearest deadline, capped at this interval so that a
// change of `stopping` is noticed soon. Attempts that fail or run out of time are marked and
// skipped, and when none is left the dial ends with nothing.
constexpr double STOP_CHECK_SECONDS = 0.1;

// Until `handshake` is set the attempt is connecting and owns `socket`; afterwards the handshake
// owns it. `deadline` belongs to the current phase and is replaced when the handshake begins.
struct Attempt {
    Socket socket;  // while connecting
    std::optional<TlsHandshake> handshake;
    double deadline = 0.0;
    bool over = false;
};

}  // namespace

std::optional<TlsConnection> dial_first(const std::vector<Candidate>& targets, const LinkPsk& psk,
                                        const DirectTimings& timings,
                                        const std::atomic<bool>& stopping) {
    std::vector<Attempt> attempts;
    const double started = steady_seconds();
    for (const Candidate& target : targets) {
        const std::optional<IpAddress> address = parse_ip_address(target.address);
        if (!address)
            continue;
        Socket socket = start_connect(*address, target.port);
        if (!socket.valid())
            continue;
        attempts.push_back(
            {std::move(socket), std::nullopt, started + timings.connect_timeout_seconds, false});
    }
    std::vector<PollItem> items;
    while (!stopping) {
        const double now = steady_seconds();
        double next = now + STOP_CHECK_SECONDS;
        items.clear();
        // Maps each poll item back to its attempt, since finished attempts get no item: with
        // attempts 0 and 2 alive, items[1] belongs to attempts[2].
        std::vector<std::size_t> polled;
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            Attempt& attempt = attempts[i];
            if (!attempt.over && now >= attempt.deadline)
                attempt.over = true;
            if (attempt.over)
                continue;
            PollItem item;
            item.fd = attempt.handshake ? attempt.handshake->fd() : attempt.socket.fd();
            item.want_read = attempt.handshake.has_value();
            item.want_write = !attempt.handshake || attempt.handshake->wants_write();
            items.push_back(item);
            polled.push_back(i);
            next = std::min(next, attempt.deadline);
        }
        if (polled.empty())
            return std::nullopt;
        // Rounding up avoids waking just short of a deadline: 12.3 ms left becomes 13, where 12
        // would cost an extra round with nothing due.
        poll_items(items, std::max(0, static_cast<int>(std::ceil((next - now) * 1000.0))));
        for (std::size_t k = 0; k < polled.size(); ++k) {
            Attempt& attempt = attempts[polled[k]];
            if (!items[k].readable && !items[k].writable)
                continue;
            if (!attempt.handshake) {
                if (!connect_error(attempt.socket).empty()) {
                    attempt.over = true;
                    continue;
                }
                attempt.handshake.emplace(std::move(attempt.socket), psk, false,
                                          steady_seconds() + timings.handshake_timeout_seconds);
                attempt.deadline = attempt.handshake->deadline();
            }
            const TlsHandshake::State state = attempt.handshake->step();
            if (state == TlsHandshake::State::done)
                return attempt.handshake->take();
            if (state == TlsHandshake::State::failed)
                attempt.over = true;
        }
    }
    return std::nullopt;
}

}  // namespace velorin::detail
