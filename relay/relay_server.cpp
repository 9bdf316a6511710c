#include "relay/relay_server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "relay/access.hpp"
#include "relay/api_service.hpp"
#include "relay/faults.hpp"
#include "relay/json_answers.hpp"
#include "relay/open_connections.hpp"
#include "relay/relay_routes.hpp"
#include "relay/request_log.hpp"
#include "relay/storage.hpp"

namespace velorin::relay {
namespace {

// Connections are long-lived (clients reuse them for every poll and chunk), and each one holds
// a worker while it is open.
constexpr std::size_t _KEEP_ALIVE_MAX_REQUESTS = 1'000'000;
constexpr time_t _KEEP_ALIVE_SECONDS = 10;
constexpr time_t _READ_TIMEOUT_SECONDS = 30;
constexpr time_t _WRITE_TIMEOUT_SECONDS = 30;

StorageLimits _limits(const ServerOptions& options) {
    StorageLimits limits;
    limits.max_messages_per_mailbox = options.max_messages_per_mailbox;
    limits.max_total_chunk_bytes = options.max_total_chunk_bytes;
    limits.expiry = options.expiry;
    limits.first_seq = options.first_seq;
    return limits;
}

std::string _url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::unique_ptr<httplib::Server> _make_http_server(const ServerOptions& options) {
    const bool has_cert = !options.tls_cert_file.empty();
    const bool has_key = !options.tls_key_file.empty();
    if (has_cert != has_key) {
        throw std::runtime_error("TLS needs both a certificate file and a key file");
    }
    if (!has_cert) {
        return std::make_unique<httplib::Server>();
    }
    auto server = std::make_unique<httplib::SSLServer>(options.tls_cert_file.c_str(),
                                                       options.tls_key_file.c_str());
    if (!server->is_valid()) {
        throw std::runtime_error("cannot load the TLS certificate " + options.tls_cert_file +
                                 " with its key " + options.tls_key_file);
    }
    return server;
}

}  // namespace

struct RelayServer::Impl {
    Impl(ServerOptions server_options, std::unique_ptr<Storage> store)
        : options(std::move(server_options)),
          storage(std::move(store)),
          access(options.host, options.relay_key, options.open),
          context{
              *storage, access, faults, hooks, options.max_message_bytes, options.max_chunk_bytes} {
    }

    void configure(httplib::Server& http) {
        const int workers = std::max(1, options.worker_threads);
        http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
        http.set_keep_alive_max_count(_KEEP_ALIVE_MAX_REQUESTS);
        http.set_keep_alive_timeout(_KEEP_ALIVE_SECONDS);
        http.set_read_timeout(_READ_TIMEOUT_SECONDS);
        http.set_write_timeout(_WRITE_TIMEOUT_SECONDS);
        http.set_tcp_nodelay(true);
        http.set_payload_max_length(std::max(options.max_chunk_bytes, options.max_message_bytes));
        http.set_socket_options([this](socket_t socket) {
            const int yes = 1;
            setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            listen_socket = socket;
        });
        if (options.log_requests) {
            http.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
                mark_request_start();
                return httplib::Server::HandlerResponse::Unhandled;
            });
            http.set_logger(log_request);
        }
        http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
            fill_empty_error(response);
        });
        register_relay_routes(http, context);
        if (api) {
            api->register_routes(http, [this] { return url(); });
        }
    }

    // Loads the token secret and signing key on the first start, so that start() reports them.
    void start_api() {
        if (options.api && !api) {
            api = std::make_unique<ApiService>(options);
            access.set_token_validator(api->relay_token_validator());
        }
    }

    std::string url() const {
        const bool tls = !options.tls_cert_file.empty();
        return std::string(tls ? "https://" : "http://") + _url_host(options.host) + ":" +
               std::to_string(port);
    }

    void bind(httplib::Server& http) {
        if (options.port == 0) {
            port = http.bind_to_any_port(options.host);
        } else if (http.bind_to_port(options.host, options.port)) {
            port = options.port;
        }
        if (port <= 0) {
            throw std::runtime_error("cannot listen on " + options.host + " port " +
                                     std::to_string(options.port));
        }
        // The library listens with a tiny backlog; many clients connecting at once need more.
        ::listen(listen_socket, SOMAXCONN);
    }

    void sweep_until_stopped() {
        const auto interval = std::clamp<std::chrono::steady_clock::duration>(
            options.expiry / 4, std::chrono::milliseconds(100), std::chrono::seconds(60));
        std::unique_lock lock(sweep_mutex);
        while (!sweep_wake.wait_for(lock, interval, [this] { return stopping; })) {
            storage->sweep();
        }
    }

    ServerOptions options;
    std::unique_ptr<Storage> storage;
    AccessPolicy access;
    FaultInjector faults;
    RelayTestHooks hooks;
    RelayContext context;
    std::unique_ptr<ApiService> api;

    std::unique_ptr<httplib::Server> http;
    socket_t listen_socket = INVALID_SOCKET;
    int port = 0;
    std::thread listener;
    std::thread sweeper;
    std::mutex sweep_mutex;
    std::condition_variable sweep_wake;
    bool stopping = false;
};

RelayServer::RelayServer(ServerOptions options)
    : RelayServer(options, make_memory_storage(_limits(options))) {}

RelayServer::RelayServer(ServerOptions options, std::unique_ptr<Storage> storage)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(storage))) {}

RelayServer::~RelayServer() {
    stop();
}

void RelayServer::start() {
    if (impl_->http) {
        return;
    }
    impl_->start_api();
    impl_->access.check_exposure();
    auto http = _make_http_server(impl_->options);
    impl_->configure(*http);
    impl_->bind(*http);
    impl_->http = std::move(http);
    impl_->listener = std::thread([server = impl_->http.get()] { server->listen_after_bind(); });
    while (!impl_->http->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    impl_->stopping = false;
    impl_->sweeper = std::thread([impl = impl_.get()] { impl->sweep_until_stopped(); });
}

void RelayServer::stop() {
    if (!impl_->http) {
        return;
    }
    impl_->http->stop();
    shut_down_accepted_connections(impl_->port);
    impl_->listener.join();
    {
        std::lock_guard lock(impl_->sweep_mutex);
        impl_->stopping = true;
    }
    impl_->sweep_wake.notify_all();
    impl_->sweeper.join();
    impl_->http.reset();
}

std::string RelayServer::url() const {
    return impl_->url();
}

int RelayServer::port() const {
    return impl_->port;
}

void RelayServer::set_token_validator(TokenValidator validator) {
    impl_->access.set_token_validator(std::move(validator));
}

void RelayServer::add_fault(FaultRule rule) {
    impl_->faults.add(std::move(rule));
}
void RelayServer::clear_faults() {
    impl_->faults.clear();
}
void RelayServer::set_ignore_exclude(bool ignore) {
    impl_->hooks.ignore_exclude = ignore;
}
void RelayServer::set_drop_chunk_after_download(bool drop) {
    impl_->hooks.drop_chunk_after_download = drop;
}
void RelayServer::set_clock_offset(std::chrono::duration<double> offset) {
    impl_->hooks.clock_offset_seconds = offset.count();
}
std::size_t RelayServer::stored_chunk_count() const {
    return impl_->storage->chunk_count();
}
std::uint64_t RelayServer::stored_chunk_bytes() const {
    return impl_->storage->chunk_bytes();
}

}  // namespace velorin::relay
