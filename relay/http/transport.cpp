// SPDX-License-Identifier: Apache-2.0
#include "relay/http/transport.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

namespace velorin::relay::http {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

asio::awaitable<error_code> send_all(PlainStream& stream,
                                     std::span<const asio::const_buffer> pieces) {
    const auto [ec, sent] = co_await asio::async_write(stream, pieces, UnboundedTransfer(),
                                                       asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

asio::awaitable<error_code> send_all(TlsStream& stream,
                                     std::span<const asio::const_buffer> pieces) {
    BufferedSocket& socket = stream.next_layer();
    boost::beast::buffers_suffix<std::span<const asio::const_buffer>> left(pieces);
    while (asio::buffer_size(left) > 0) {
        // One record per call, gathered by the socket below without waiting.
        error_code ec;
        const std::size_t taken = stream.write_some(left, ec);
        if (ec) {
            co_return ec;
        }
        left.consume(taken);
        if (socket.unsent() >= BufferedSocket::FLUSH_BYTES) {
            if (const error_code sent = co_await socket.flush()) {
                co_return sent;
            }
        }
    }
    co_return co_await socket.flush();
}

}  // namespace velorin::relay::http
