// SPDX-License-Identifier: Apache-2.0
#include "relay/http/transport.hpp"

#include <boost/asio/write.hpp>

namespace velorin::relay::http {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Moves bytes for both transports behind one set of overloads, so a caller runs the same steps
// over a plain socket or TLS. The plain versions hand the work to the socket, while the TLS
// versions encrypt into the stream's send block and flush it. Failures of sending and waiting come
// back as error codes.
asio::awaitable<error_code> send_all(PlainStream& stream,
                                     std::span<const asio::const_buffer> pieces) {
    const auto [ec, sent] = co_await asio::async_write(stream, pieces, UnboundedTransfer(),
                                                       asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

asio::awaitable<error_code> send_all(TlsStream& stream,
                                     std::span<const asio::const_buffer> pieces) {
    for (const asio::const_buffer& piece : pieces) {
        // An empty piece is skipped, and a long one takes several turns, each moving `left` past
        // the bytes taken.
        for (asio::const_buffer left = piece; left.size() > 0;) {
            // One record per call, gathered in the send block without waiting.
            error_code ec;
            left += stream.write_some(left, ec);
            if (ec) {
                co_return ec;
            }
            if (stream.unsent() >= TlsStream::FLUSH_BYTES) {
                if (const error_code sent = co_await stream.flush()) {
                    co_return sent;
                }
            }
        }
    }
    // Sends what stayed below FLUSH_BYTES; without it the end of an answer would remain in the
    // block.
    co_return co_await stream.flush();
}

asio::awaitable<error_code> wait_readable(PlainStream& stream) {
    const auto [ec] =
        co_await stream.async_wait(PlainStream::wait_read, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

asio::awaitable<error_code> wait_readable(TlsStream& stream) {
    return stream.wait_readable();
}

std::size_t arrived_bytes(PlainStream& stream) {
    error_code ignored;
    // On an error available() gives 0.
    return stream.available(ignored);
}

std::size_t arrived_bytes(TlsStream& stream) {
    return stream.pending();
}

}  // namespace velorin::relay::http
