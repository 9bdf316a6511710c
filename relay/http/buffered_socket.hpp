// SPDX-License-Identifier: Apache-2.0
#pragma once

// The TCP socket under the TLS layer. That layer writes one record (at most 16 KiB) at a time and
// waits for each write before it encrypts the next, so a 1 MiB answer would cost 64 sends and as
// many wake-ups of the peer. Here what it writes is gathered and sent in blocks of FLUSH_BYTES
// (a few records: fewer sends, yet the peer gets something to decrypt early), the rest at
// flush() or as soon as a read must wait for the peer, which may be waiting for those bytes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <limits>
#include <vector>

namespace velorin::relay::http {

// For asio's async_write, which on its own offers the kernel at most 64 KiB per call: all that is
// left, so that one call moves as much as the socket buffer takes.
struct UnboundedTransfer {
    std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
    }
};

class BufferedSocket {
  public:
    using executor_type = boost::asio::any_io_executor;
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using error_code = boost::system::error_code;

    // Gathered bytes are sent once there are this many, even before a flush.
    static constexpr std::size_t FLUSH_BYTES = 64 * 1024;

    // Puts the socket in non-blocking mode: read_some() never waits.
    explicit BufferedSocket(next_layer_type socket);

    executor_type get_executor() { return socket_.get_executor(); }
    next_layer_type& next_layer() { return socket_; }
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

    // What the socket holds now; would_block when that is nothing.
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
        return socket_.read_some(buffers, ec);
    }
    // Takes everything and never waits: the bytes go out with the next flush. The caller bounds
    // what gathers (see unsent()).
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
        ec = {};
        std::size_t size = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::const_buffer piece(*it);
            const auto* bytes = static_cast<const char*>(piece.data());
            unsent_.insert(unsent_.end(), bytes, bytes + piece.size());
            size += piece.size();
        }
        return size;
    }
    std::size_t unsent() const { return unsent_.size(); }

    // Sends what was gathered first.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
            ReadOp<MutableBuffers>{*this, buffers}, token, socket_);
    }
    // Gathers, sending only once FLUSH_BYTES are waiting.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        error_code ignored;
        const std::size_t size = write_some(buffers, ignored);
        return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
            WriteOp{*this, size}, token, socket_);
    }
    boost::asio::awaitable<error_code> flush();

    // Frees the gathering block while the connection waits for its next request.
    void release_buffer();

  private:
    // Sends the gathered bytes, then reads.
    template <class MutableBuffers>
    struct ReadOp {
        BufferedSocket& owner;
        MutableBuffers buffers;
        enum class Step { start, sent, read } step = Step::start;

        template <class Self>
        void operator()(Self& self, error_code ec = {}, std::size_t read = 0) {
            switch (step) {
                case Step::start:
                    if (!owner.unsent_.empty()) {
                        step = Step::sent;
                        boost::asio::async_write(owner.socket_, boost::asio::buffer(owner.unsent_),
                                                 UnboundedTransfer(), std::move(self));
                        return;
                    }
                    break;
                case Step::sent:
                    owner.unsent_.clear();
                    if (ec) {
                        self.complete(ec, 0);
                        return;
                    }
                    break;
                case Step::read:
                    self.complete(ec, read);
                    return;
            }
            step = Step::read;
            owner.socket_.async_read_some(buffers, std::move(self));
        }
    };

    // The bytes are gathered already; sends them all once there are enough.
    struct WriteOp {
        BufferedSocket& owner;
        std::size_t size;
        enum class Step { start, sent, done } step = Step::start;

        template <class Self>
        void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
            switch (step) {
                case Step::start:
                    if (owner.unsent_.size() >= FLUSH_BYTES) {
                        step = Step::sent;
                        boost::asio::async_write(owner.socket_, boost::asio::buffer(owner.unsent_),
                                                 UnboundedTransfer(), std::move(self));
                    } else {
                        // Done, but never completed from inside the call that started it.
                        step = Step::done;
                        boost::asio::post(owner.socket_.get_executor(), std::move(self));
                    }
                    return;
                case Step::sent:
                    owner.unsent_.clear();
                    break;
                case Step::done:
                    break;
            }
            self.complete(ec, ec ? 0 : size);
        }
    };

    next_layer_type socket_;
    std::vector<char> unsent_;
};

}  // namespace velorin::relay::http
