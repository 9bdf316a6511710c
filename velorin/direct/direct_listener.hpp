// SPDX-License-Identifier: Apache-2.0
#pragma once

// The listening side of direct links: one ephemeral TCP port on every address, exposed to
// whoever can reach it. One thread runs a poll loop over the port and at most
// DirectTimings::max_handshakes handshakes at once; a connection beyond that is closed as soon as
// it is accepted, and a handshake that fails, or has not finished (with the dialer's first
// frame) within DirectTimings::handshake_timeout_seconds, is closed. Before a handshake completes
// nothing but OpenSSL's bounded reads of handshake messages touches a connection.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "velorin/direct/direct_timings.hpp"
#include "velorin/direct/link_keys.hpp"
#include "velorin/direct/tls_handshake.hpp"

namespace velorin {

class DirectListener : public std::enable_shared_from_this<DirectListener> {
  public:
    // Called on the listener's thread with each completed handshake.
    using OnConnection = std::function<void(detail::TlsConnection connection)>;

    // Listens at once (throws std::runtime_error when it cannot) and accepts dialers that know
    // `psk`. The thread holds the listener until stop().
    static std::shared_ptr<DirectListener> start(const LinkPsk& psk, const DirectTimings& timings,
                                                 OnConnection on_connection);
    ~DirectListener();
    DirectListener(const DirectListener&) = delete;
    DirectListener& operator=(const DirectListener&) = delete;

    std::uint16_t port() const { return port_; }
    // Handshakes under way now.
    std::size_t handshakes() const { return handshakes_.load(); }
    // Closes the port and every handshake under way; returns at once, the thread ends within
    // moments.
    void stop();
    // True once the port is closed, at once or within `seconds`.
    bool wait_stopped(double seconds) const;

  private:
    struct State;
    DirectListener();
    void _run();

    std::unique_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> handshakes_{0};
};

}  // namespace velorin
