// SPDX-License-Identifier: Apache-2.0
#include "relay/http/buffered_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velorin::relay::http {

// Kept while a connection waits: what small answers need.
constexpr std::size_t KEPT_BYTES = 16 * 1024;

BufferedSocket::BufferedSocket(next_layer_type socket) : socket_(std::move(socket)) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
}

boost::asio::awaitable<BufferedSocket::error_code> BufferedSocket::flush() {
    if (unsent_.empty()) {
        co_return error_code();
    }
    // The write reads straight from unsent_, so nothing may be gathered until it completes:
    // growing the vector could move the bytes.
    const auto [ec, sent] = co_await boost::asio::async_write(
        socket_, boost::asio::buffer(unsent_), UnboundedTransfer(),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    // Cleared after a failure too, so the unsent rest is dropped; the capacity stays for the next
    // answer.
    unsent_.clear();
    co_return ec;
}

void BufferedSocket::release_buffer() {
    if (unsent_.empty() && unsent_.capacity() > KEPT_BYTES) {
        // Swapping with an empty vector gives the memory up, which clear() would not.
        std::vector<char>().swap(unsent_);
    }
}

}  // namespace velorin::relay::http
