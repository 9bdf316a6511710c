// SPDX-License-Identifier: Apache-2.0
#include "relay/http/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <stdexcept>

namespace velorin::relay::http {
namespace {

namespace asio = boost::asio;

// What one read from the socket takes at least, and at most: a whole record fits the first, a
// large body moves in few reads with the second.
constexpr std::size_t MIN_READ_BYTES = 4 * 1024;
constexpr std::size_t MAX_READ_BYTES = 64 * 1024;

// The library flushes its output during a handshake and needs success as the answer. Nothing is
// sent here: the bytes stay in the send block until flush(). Other commands report 0.
long _bio_control(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// The library refuses to read or write through a BIO that is not marked as initialised.
int _bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

}  // namespace

BIO_METHOD* TlsStream::_bio_method() {
    // Made once and kept for the life of the process, as every connection uses it.
    static BIO_METHOD* method = [] {
        // Initialisation of a static is thread-safe, and if it throws, the next call tries again.
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay");
        if (made == nullptr || BIO_meth_set_write(made, &TlsStream::_bio_write) != 1 ||
            BIO_meth_set_read(made, &TlsStream::_bio_read) != 1 ||
            BIO_meth_set_ctrl(made, _bio_control) != 1 ||
            BIO_meth_set_create(made, _bio_create) != 1) {
            throw std::runtime_error("cannot set up the TLS connections' input and output");
        }
        return made;
    }();
    return method;
}

// Takes all the bytes each time, so the library never has to wait for room to write. The send
// block grows until flush() empties it.
int TlsStream::_bio_write(BIO* bio, const char* data, int size) {
    auto* stream = static_cast<TlsStream*>(BIO_get_data(bio));
    stream->out_.insert(stream->out_.end(), data, data + size);
    return size;
}

int TlsStream::_bio_read(BIO* bio, char* into, int size) {
    ReadBlock& in = static_cast<TlsStream*>(BIO_get_data(bio))->in_;
    BIO_clear_retry_flags(bio);
    if (in.left() == 0) {
        // The retry flag makes SSL_get_error() report WANT_READ, which leads callers to _fill();
        // without it an empty block would look like a failed connection.
        BIO_set_retry_read(bio);
        return -1;
    }
    const std::size_t taken = std::min(in.left(), static_cast<std::size_t>(size));
    std::memcpy(into, in.bytes.get() + in.begin, taken);
    in.begin += taken;
    if (in.begin == in.end) {
        // Starting over at 0 gives the next _fill() the whole block without moving any bytes.
        in.begin = in.end = 0;
    }
    return static_cast<int>(taken);
}

TlsStream::TlsStream(next_layer_type socket, SSL_CTX* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
    BIO* bio = BIO_new(_bio_method());
    if (ssl_ == nullptr || bio == nullptr) {
        // Both free functions accept null, so either allocation may have failed. The destructor
        // does not run when a constructor throws, so the cleanup has to happen here.
        BIO_free(bio);
        SSL_free(ssl_);
        throw std::bad_alloc();
    }
    // The callbacks find the stream through this address, so the object must stay where it was
    // built.
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);  // the connection owns the BIO from here
    SSL_set_accept_state(ssl_);
    error_code ignored;
    socket_.non_blocking(true, ignored);
}

TlsStream::~TlsStream() {
    SSL_free(ssl_);
}

// Failures of the TLS layer end the connection as a peer that hung up does.
TlsStream::error_code TlsStream::_failure() const {
    // The error queue belongs to the thread, so entries left behind could be blamed on another
    // connection's next call.
    ERR_clear_error();
    return asio::ssl::error::stream_truncated;
}

bool TlsStream::_fill(error_code& ec) {
    const std::size_t waiting = socket_.available(ec);
    if (ec) {
        return false;
    }
    // With 0 bytes waiting it still asks for 4096, as only the read itself tells would_block from
    // a closed connection. 10000 waiting asks for 10000, and 100000 is cut to 65536.
    const std::size_t want = std::clamp(waiting, MIN_READ_BYTES, MAX_READ_BYTES);
    if (in_.capacity - in_.end < want) {
        // What the library has not taken yet moves to the front, of a larger block if need be.
        const std::size_t left = in_.left();
        // For example, a capacity of 4096 with begin 1000 and end 3000 leaves 2000 bytes; with
        // 4096 wanted, a new block of 6096 is made. If the old block is large enough, memmove is
        // needed because the ranges may overlap.
        if (in_.capacity >= left + want) {
            std::memmove(in_.bytes.get(), in_.bytes.get() + in_.begin, left);
        } else {
            auto bytes = std::make_unique_for_overwrite<char[]>(left + want);
            if (left > 0) {
                std::memcpy(bytes.get(), in_.bytes.get() + in_.begin, left);
            }
            in_.bytes = std::move(bytes);
            in_.capacity = left + want;
        }
        in_.begin = 0;
        in_.end = left;
    }
    const std::size_t read = socket_.read_some(asio::buffer(in_.bytes.get() + in_.end, want), ec);
    in_.end += read;
    return !ec;
}

// Each round lets the library go as far as it can, sends what it produced, and only then looks for
// input. Waiting before sending could stall both sides, since the peer may need those bytes to
// reply.
asio::awaitable<TlsStream::error_code> TlsStream::handshake() {
    while (true) {
        ERR_clear_error();
        const int done = SSL_do_handshake(ssl_);
        if (done == 1) {
            // What the library sends after the handshake (session tickets) goes out now.
            co_return co_await flush();
        }
        if (SSL_get_error(ssl_, done) != SSL_ERROR_WANT_READ) {
            co_return _failure();
        }
        if (const error_code sent = co_await flush()) {
            co_return sent;
        }
        error_code ec;
        // Bytes that have already arrived are used at once; the socket is awaited only after
        // would_block.
        if (_fill(ec)) {
            continue;
        }
        if (ec != asio::error::would_block) {
            co_return ec;
        }
        const auto [waited] = co_await socket_.async_wait(next_layer_type::wait_read,
                                                          asio::as_tuple(asio::use_awaitable));
        if (waited) {
            co_return waited;
        }
    }
}

std::size_t TlsStream::read_some(const asio::mutable_buffer& into, error_code& ec) {
    ec = {};
    if (into.size() == 0) {
        return 0;
    }
    // Loops because a record may arrive in pieces: each WANT_READ fetches more until a record can
    // be decrypted or the socket has nothing left, when _fill() sets would_block.
    while (true) {
        ERR_clear_error();
        std::size_t read = 0;
        if (SSL_read_ex(ssl_, into.data(), into.size(), &read) == 1) {
            return read;
        }
        // SSL_read_ex() returns 0 on failure, and that is the result SSL_get_error() expects here.
        switch (SSL_get_error(ssl_, 0)) {
            case SSL_ERROR_WANT_READ:
                if (!_fill(ec)) {
                    return 0;
                }
                break;
            // The peer closed the TLS session properly, which is reported as an ordinary end of
            // stream.
            case SSL_ERROR_ZERO_RETURN:
                ec = asio::error::eof;
                return 0;
            default:
                ec = _failure();
                return 0;
        }
    }
}

std::size_t TlsStream::write_some(const asio::const_buffer& from, error_code& ec) {
    ec = {};
    if (from.size() == 0) {
        return 0;
    }
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, from.data(), from.size(), &written) != 1) {
        ec = _failure();
        return 0;
    }
    return written;
}

// The send block must not change while this is suspended, because the write refers to its memory
// and a growing vector could move it. It is emptied after a failure too.
asio::awaitable<TlsStream::error_code> TlsStream::flush() {
    if (out_.empty()) {
        co_return error_code();
    }
    const auto [ec, sent] = co_await asio::async_write(
        socket_, asio::buffer(out_), UnboundedTransfer(), asio::as_tuple(asio::use_awaitable));
    out_.clear();
    co_return ec;
}

asio::awaitable<TlsStream::error_code> TlsStream::wait_readable() {
    // Bytes already taken from the socket do not make it readable again, so waiting with some in
    // hand could last forever.
    if (in_.left() > 0 || SSL_has_pending(ssl_) == 1) {
        co_return error_code();
    }
    if (const error_code sent = co_await flush()) {
        co_return sent;
    }
    const auto [ec] = co_await socket_.async_wait(next_layer_type::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

std::size_t TlsStream::pending() {
    error_code ignored;
    // Adds encrypted bytes in the block and the socket to decrypted ones in the library, so the
    // sum is an estimate and may exceed what read_some() will deliver.
    return in_.left() + static_cast<std::size_t>(SSL_pending(ssl_)) + socket_.available(ignored);
}

void TlsStream::release_buffers() {
    // The library's own record buffers too: the handshake leaves its read buffer behind.
    SSL_free_buffers(ssl_);
    // Bytes not yet read or sent keep their block. The vector is swapped with an empty one because
    // clear() would keep its capacity.
    if (in_.left() == 0) {
        in_ = ReadBlock();
    }
    if (out_.empty()) {
        std::vector<char>().swap(out_);
    }
}

}  // namespace velorin::relay::http
