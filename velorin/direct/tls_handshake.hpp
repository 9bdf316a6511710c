// SPDX-License-Identifier: Apache-2.0
#pragma once

// The TLS side of direct links: TLS 1.3 only, authenticated by an external pre-shared key alone
// (no certificates, no session tickets), with an X25519 exchange in every handshake (psk_dhe_ke),
// so a link keeps its own forward secrecy. A handshake runs on a nonblocking socket, one step
// whenever the socket is ready, so one poll loop can drive many.

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "velorin/common/c_handle.hpp"
#include "velorin/direct/link_keys.hpp"
#include "velorin/direct/socket.hpp"

namespace velorin::detail {

using SslHandle = CHandle<SSL, SSL_free>;

// A finished handshake: what a DirectLink is made of.
struct TlsConnection {
    Socket socket;
    SslHandle ssl;
};

class TlsHandshake {
  public:
    // `server`: the listener's side, which also waits for the dialer's first frame (a keep-alive)
    // before it calls the handshake done, so a dialer that completed several handshakes at once
    // and kept one leaves the others unused. `deadline` is a steady-clock time in seconds.
    TlsHandshake(Socket socket, const LinkPsk& psk, bool server, double deadline);
    ~TlsHandshake();
    TlsHandshake(TlsHandshake&&) noexcept;
    TlsHandshake& operator=(TlsHandshake&&) noexcept;

    enum class State { running, done, failed };
    // Goes as far as the socket allows.
    State step();
    State state() const { return state_; }
    bool wants_write() const { return wants_write_; }
    double deadline() const { return deadline_; }
    int fd() const;
    const std::string& error() const { return error_; }

    // After done.
    TlsConnection take();

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
    State state_ = State::running;
    bool wants_write_ = false;
    double deadline_ = 0.0;
    std::string error_;
};

// Seconds on the steady clock, the time base of every deadline here.
double steady_seconds();

// The dialer's first frame, which the listener's side waits for.
inline constexpr std::uint8_t FIRST_FRAME[5] = {4, 0, 0, 0, 0};  // a keep-alive

}  // namespace velorin::detail
