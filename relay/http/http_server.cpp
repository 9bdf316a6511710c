// SPDX-License-Identifier: Apache-2.0
#include "relay/http/http_server.hpp"

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "relay/http/connection.hpp"

namespace velorin::relay::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Stopping waits this long for cut connections to end before it stops the threads under them.
constexpr auto STOP_GRACE = std::chrono::milliseconds(800);
// Out of descriptors: wait a little rather than spin on accept.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(50);

// TLS 1.2 only with suites that keep past traffic secret when the key leaks (ephemeral key
// exchange) and authenticate every record (AEAD): no CBC, no SHA-1 MAC, no RSA key transport.
// TLS 1.3's suites are all of that kind.
constexpr const char* TLS12_SUITES =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::optional<asio::ssl::context> _tls_context(const std::optional<TlsFiles>& files) {
    if (!files) {
        return std::nullopt;
    }
    asio::ssl::context context(asio::ssl::context::tls_server);
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION |
                                    SSL_OP_NO_COMPRESSION | SSL_OP_SINGLE_ECDH_USE);
    // Records leave in pieces as the connection sends them, and the library lets go of its
    // buffers between records, so an idle connection holds none.
    SSL_CTX_set_mode(native, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
    // Resumption by tickets only: the relay keeps no session per client.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(native, 1);
    if (SSL_CTX_set_cipher_list(native, TLS12_SUITES) != 1) {
        throw std::runtime_error("the TLS library offers none of the relay's cipher suites");
    }
    boost::system::error_code ec;
    context.use_certificate_chain_file(files->cert_file, ec);
    if (!ec) {
        context.use_private_key_file(files->key_file, asio::ssl::context::pem, ec);
    }
    if (ec || SSL_CTX_check_private_key(native) != 1) {
        throw std::runtime_error("cannot load the TLS certificate " + files->cert_file +
                                 " with its key " + files->key_file);
    }
    return context;
}

// Zero in the limits means one thread per hardware thread. hardware_concurrency may itself return
// 0, so the floor of 1 keeps the loop list non-empty, which contexts.front() and the modulo in
// accept_loop rely on.
unsigned _io_threads(const HttpLimits& limits) {
    return limits.io_threads != 0 ? limits.io_threads
                                  : std::max(1U, std::thread::hardware_concurrency());
}

// Descriptors the relay needs besides its connections: the listening socket, each event loop's
// own, the store's files or connections, update files being served, turned-away newcomers.
std::size_t _reserved_descriptors(unsigned io_threads) {
    return 128 + 4 * static_cast<std::size_t>(io_threads);
}

// The connections the relay can hold: the configured cap, or fewer when the open-file limit
// would run out before it, so that the longest-idle connection is shed before accepting fails.
std::size_t _connection_cap(std::size_t configured, unsigned io_threads) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return configured;
    }
    const auto limit = static_cast<std::size_t>(files.rlim_cur);
    const std::size_t reserved = std::min(_reserved_descriptors(io_threads), limit / 2);
    return std::max<std::size_t>(1, std::min(configured, limit - reserved));
}

bool _out_of_descriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors ||
           (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

}  // namespace

struct HttpServer::Impl {
    Impl(const Router& router, const HttpLimits& server_limits,
         const std::optional<TlsFiles>& tls_files, bool log_requests)
        : limits(server_limits),
          connection_cap(_connection_cap(limits.max_connections, _io_threads(limits))),
          registry(connection_cap, limits.max_connections_per_address),
          bodies(limits.max_body_memory),
          tls(_tls_context(tls_files)),
          contexts(make_contexts(_io_threads(limits))),
          acceptor(*contexts.front()),
          handlers(std::max(4U, _io_threads(limits))),
          counters(router.size()),
          front{router,   limits,       registry,       bodies,  handlers,
                stopping, log_requests, tls_turn_aways, counters} {}

    // One event loop per thread, each connection on one of them: no locks or hand-overs
    // between threads while a connection is served.
    static std::vector<std::unique_ptr<asio::io_context>> make_contexts(unsigned count) {
        std::vector<std::unique_ptr<asio::io_context>> made;
        for (unsigned i = 0; i < count; ++i) {
            made.push_back(std::make_unique<asio::io_context>(1));
        }
        return made;
    }

    // Tries each resolved address until one binds and listens. A failed lookup leaves nothing to
    // try and ends in the same exception.
    void bind(const std::string& host, int port) {
        boost::system::error_code ec;
        tcp::resolver resolver(*contexts.front());
        const auto endpoints =
            resolver.resolve(host, std::to_string(port),
                             tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        for (const auto& entry : endpoints) {
            acceptor.open(entry.endpoint().protocol(), ec);
            if (ec) {
                continue;
            }
            acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
            acceptor.bind(entry.endpoint(), ec);
            if (!ec) {
                acceptor.listen(asio::socket_base::max_listen_connections, ec);
            }
            if (!ec) {
                // Read back from the socket, since port 0 lets the system pick a free one.
                bound_port = acceptor.local_endpoint().port();
                return;
            }
            // The next round needs a closed acceptor, as open fails on one that is already open.
            acceptor.close();
        }
        throw std::runtime_error("cannot listen on " + host + " port " + std::to_string(port));
    }

    asio::awaitable<void> accept_loop() {
        asio::steady_timer pause(acceptor.get_executor());
        for (std::size_t next = 0; !stopping; ++next) {
            auto& context = *contexts[next % contexts.size()];
            auto [ec, socket] = co_await acceptor.async_accept(context.get_executor(),
                                                               asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) {
                co_return;
            }
            if (!ec && stopping) {
                // Accepted as the relay stops: served all the same, as a connection dropped
                // now would be reset with its request unanswered.
                begin(context, std::move(socket));
                co_return;
            }
            if (stopping) {
                co_return;
            }
            if (ec) {
                // Out of descriptors all the same (something else used them): an idle
                // connection makes room; without one, wait a little rather than spin.
                if (!_out_of_descriptors(ec) || !registry.shed_longest_idle()) {
                    pause.expires_after(ACCEPT_PAUSE);
                    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                continue;
            }
            begin(context, std::move(socket));
        }
    }

    // Started on the connection's own loop.
    void begin(asio::io_context& context, tcp::socket socket) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        ++starting;
        asio::post(context, [this, socket = std::move(socket)]() mutable {
            start_connection(front, std::move(socket), tls ? tls->native_handle() : nullptr);
            --starting;
        });
    }

    // Connections open, or accepted and not yet started on their loop.
    bool any_connection() const { return registry.count() > 0 || starting > 0; }

    // Runs on the acceptor's loop: takes in the connections the system has completed but the
    // relay not yet accepted, then closes the listening socket. Closing with them still queued
    // would reset them, and a balancer may already have sent a request on one.
    void close_acceptor(bool take_queued) {
        boost::system::error_code ec;
        if (take_queued) {
            acceptor.non_blocking(true, ec);
            for (std::size_t next = 0; !ec; ++next) {
                auto& context = *contexts[next % contexts.size()];
                tcp::socket socket(context);
                acceptor.accept(socket, ec);
                if (!ec) {
                    begin(context, std::move(socket));
                }
            }
        }
        acceptor.close(ec);
    }

    HttpLimits limits;
    std::size_t connection_cap;
    ConnectionRegistry registry;
    BodyMemory bodies;
    std::optional<asio::ssl::context> tls;
    std::atomic<std::size_t> tls_turn_aways{0};
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    tcp::acceptor acceptor;
    asio::thread_pool handlers;  // after the loops: gone first, so no handler outlives them
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> starting{0};
    FrontCounters counters;
    FrontContext front;
    int bound_port = 0;
    std::vector<std::thread> threads;
};

HttpServer::HttpServer(const Router& router, const HttpLimits& limits,
                       const std::optional<TlsFiles>& tls, bool log_requests,
                       const std::string& host, int port)
    : impl_(std::make_unique<Impl>(router, limits, tls, log_requests)) {
    // The socket already listens once construction ends, so port() is valid before start.
    impl_->bind(host, port);
}

HttpServer::~HttpServer() {
    stop();
}

int HttpServer::port() const {
    return impl_->bound_port;
}

void HttpServer::start() {
    // Joined threads stay in the vector, so a call after stop also does nothing.
    if (!impl_->threads.empty()) {
        return;
    }
    asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::detached);
    for (auto& context : impl_->contexts) {
        impl_->threads.emplace_back([&context] {
            // Without the guard, run() would return as soon as a loop had no work, as the loops
            // still waiting for their first connection do.
            const auto busy = asio::make_work_guard(*context);
            context->run();
        });
    }
}

void HttpServer::stop() {
    drain(std::chrono::milliseconds(0));
}

void HttpServer::drain(std::chrono::milliseconds bound) {
    if (impl_->threads.empty() || impl_->stopping.exchange(true)) {
        return;
    }
    std::promise<void> closed;
    asio::post(impl_->acceptor.get_executor(), [this, &closed, bound] {
        impl_->close_acceptor(bound.count() > 0);
        closed.set_value();
    });
    closed.get_future().wait();
    if (bound.count() > 0) {
        impl_->registry.drain_all();
        const auto drained_by = std::chrono::steady_clock::now() + bound;
        while (impl_->any_connection() && std::chrono::steady_clock::now() < drained_by) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    impl_->registry.cut_all();
    const auto deadline = std::chrono::steady_clock::now() + STOP_GRACE;
    while (impl_->registry.count() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& context : impl_->contexts) {
        context->stop();
    }
    for (auto& thread : impl_->threads) {
        thread.join();
    }
    impl_->handlers.stop();
    impl_->handlers.join();
}

std::size_t HttpServer::open_connections() const {
    return impl_->registry.count();
}

std::size_t HttpServer::connection_limit() const {
    return impl_->connection_cap;
}

const FrontCounters& HttpServer::counters() const {
    return impl_->counters;
}

std::uint64_t HttpServer::shed_connections() const {
    return impl_->registry.shed_count();
}

std::uint64_t HttpServer::body_memory_in_use() const {
    return impl_->bodies.in_use();
}

}  // namespace velorin::relay::http
