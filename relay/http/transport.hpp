// SPDX-License-Identifier: Apache-2.0
#pragma once

// The front's two transports and the two ways a connection moves bytes over either: reads that
// take what has arrived before they wait for more, and sends of whole answers in as few writes
// as the transport allows.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <span>
#include <tuple>

#include "relay/http/tls_stream.hpp"

namespace velorin::relay::http {

// In non-blocking mode, for read_some() below.
using PlainStream = boost::asio::ip::tcp::socket;

// Waits only when nothing has arrived: a large body moves mostly without a trip through the
// event loop, and over TLS every record the library already holds is taken at once.
template <class Stream>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
    Stream& stream, boost::asio::mutable_buffer into) {
    boost::system::error_code ec;
    const std::size_t read = stream.read_some(into, ec);
    if (ec != boost::asio::error::would_block) {
        co_return std::tuple(ec, read);
    }
    co_return co_await stream.async_read_some(into,
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Sends every byte of `pieces` in order: one gathered write in plain HTTP; over TLS the records
// are encrypted in a row and sent in large blocks.
boost::asio::awaitable<boost::system::error_code> send_all(
    PlainStream& stream, std::span<const boost::asio::const_buffer> pieces);
boost::asio::awaitable<boost::system::error_code> send_all(
    TlsStream& stream, std::span<const boost::asio::const_buffer> pieces);

// Returns once the connection has something to read, holding no buffer while it waits.
boost::asio::awaitable<boost::system::error_code> wait_readable(PlainStream& stream);
boost::asio::awaitable<boost::system::error_code> wait_readable(TlsStream& stream);

// Bytes that have arrived and not been read, as far as can be told without reading.
std::size_t arrived_bytes(PlainStream& stream);
std::size_t arrived_bytes(TlsStream& stream);

}  // namespace velorin::relay::http
