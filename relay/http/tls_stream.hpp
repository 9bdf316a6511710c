// SPDX-License-Identifier: Apache-2.0
#pragma once

// A TLS connection over a TCP socket, as lean as an idle connection can be: the TLS library
// reads from and writes to buffers of this class, which exist only while bytes are under way.
// A connection that waits for its next request holds no read or write buffer at all (the library
// lets go of its own once a record is done), where a general-purpose TLS stream keeps about
// 70 KiB of fixed buffers per connection.
//
// Writes never wait: their records gather in one send block, which goes out at flush() or
// before a read has to wait for the peer (the peer may be waiting for those bytes). Reads take
// what has arrived before they wait.

#include <openssl/ssl.h>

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
#include <memory>
#include <vector>

namespace velorin::relay::http {

// For asio's async_write, which on its own offers the kernel at most 64 KiB per call: all that is
// left, so that one call moves as much as the socket buffer takes.
struct UnboundedTransfer {
    std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
    }
};

class TlsStream {
  public:
    using executor_type = boost::asio::any_io_executor;
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type;
    using error_code = boost::system::error_code;

    // Gathered bytes are sent once there are this many, even before a flush.
    static constexpr std::size_t FLUSH_BYTES = 64 * 1024;

    // A server connection under `context`. Puts the socket in non-blocking mode.
    TlsStream(next_layer_type socket, SSL_CTX* context);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    next_layer_type& next_layer() { return socket_; }
    lowest_layer_type& lowest_layer() { return socket_; }

    boost::asio::awaitable<error_code> handshake();

    // Decrypted bytes that can be had now; would_block when none without waiting.
    std::size_t read_some(const boost::asio::mutable_buffer& into, error_code& ec);
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
        return read_some(_first(buffers), ec);
    }
    // Sends what was gathered first when it has to wait.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
            ReadOp{*this, _first(buffers), ReadOp::Step::start, {}, 0}, token, socket_);
    }

    // Encrypts up to one record of `from` into the send block; never waits.
    std::size_t write_some(const boost::asio::const_buffer& from, error_code& ec);
    std::size_t unsent() const { return out_.size(); }
    boost::asio::awaitable<error_code> flush();

    // Returns once there is something to read, holding no buffer meanwhile.
    boost::asio::awaitable<error_code> wait_readable();
    // Bytes that arrived and were not read yet, as far as can be told without reading.
    std::size_t pending();
    // Frees the read and send blocks while nothing is under way.
    void release_buffers();

  private:
    static int _bio_write(BIO* bio, const char* data, int size);
    static int _bio_read(BIO* bio, char* into, int size);
    static BIO_METHOD* _bio_method();

    template <class Buffers>
    static boost::asio::mutable_buffer _first(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::mutable_buffer piece(*it);
            if (piece.size() > 0) {
                return piece;
            }
        }
        return {};
    }

    // Reads what the socket holds into the read block without waiting; false with `ec` set
    // (would_block when nothing was there).
    bool _fill(error_code& ec);
    error_code _failure() const;

    // Tries to read; flushes or waits for the socket when it cannot, then tries again.
    struct ReadOp {
        TlsStream& owner;
        boost::asio::mutable_buffer into;
        enum class Step { start, flushing, waiting, done } step = Step::start;
        error_code result;
        std::size_t read = 0;

        template <class Self>
        void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
            switch (step) {
                case Step::done:
                    self.complete(result, read);
                    return;
                case Step::flushing:
                    owner.out_.clear();
                    [[fallthrough]];
                case Step::waiting:
                    if (ec) {
                        self.complete(ec, 0);
                        return;
                    }
                    break;
                case Step::start:
                    break;
            }
            const bool first = step == Step::start;
            read = owner.read_some(into, result);
            if (result != boost::asio::error::would_block) {
                if (first) {
                    // Never completed from inside the call that started it.
                    step = Step::done;
                    boost::asio::post(owner.get_executor(), std::move(self));
                    return;
                }
                self.complete(result, read);
                return;
            }
            if (!owner.out_.empty()) {
                step = Step::flushing;
                boost::asio::async_write(owner.socket_, boost::asio::buffer(owner.out_),
                                         UnboundedTransfer(), std::move(self));
                return;
            }
            step = Step::waiting;
            owner.socket_.async_wait(next_layer_type::wait_read, std::move(self));
        }
    };

    // Bytes from the socket for the library to take, from `begin` to `end`.
    struct ReadBlock {
        std::unique_ptr<char[]> bytes;
        std::size_t capacity = 0;
        std::size_t begin = 0;
        std::size_t end = 0;
        std::size_t left() const { return end - begin; }
    };

    next_layer_type socket_;
    SSL* ssl_ = nullptr;
    ReadBlock in_;
    std::vector<char> out_;  // records to send
};

}  // namespace velorin::relay::http
