// SPDX-License-Identifier: Apache-2.0
#include "relay/relay_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "relay/access.hpp"
#include "relay/api_service.hpp"
#include "relay/http/http_server.hpp"
#include "relay/http/router.hpp"
#include "relay/memory_trim.hpp"
#include "relay/metrics/metrics_page.hpp"
#include "relay/metrics/metrics_server.hpp"
#include "relay/metrics/store_meter.hpp"
#include "relay/relay_routes.hpp"
#include "relay/storage/storage.hpp"
#include "relay/storage/store_uri.hpp"

namespace velorin::relay {
namespace {

// How often memory a load left behind is given back (see memory_trim.hpp).
constexpr auto TRIM_INTERVAL = std::chrono::seconds(5);

// Feeds both the store that the one-argument constructor opens and the quotas in RelayContext, so
// /health tells the same numbers the store was built with. A store handed to the two-argument
// constructor needs the same limits, because the quotas still come from the options.
StorageLimits _limits(const ServerOptions& options) {
    StorageLimits limits;
    limits.max_messages_per_mailbox = options.max_messages_per_mailbox;
    limits.max_session_message_bytes = options.max_session_message_bytes;
    limits.max_total_message_bytes = options.max_total_message_bytes;
    limits.max_session_chunk_bytes = options.max_session_chunk_bytes;
    limits.max_total_chunk_bytes = options.max_total_chunk_bytes;
    limits.expiry = options.expiry;
    limits.first_seq = options.first_seq;
    return limits;
}

// Turns the percentage into byte counts; the session cap and the expiry pass through unchanged.
AddressShares::Limits _share_limits(const ServerOptions& options) {
    AddressShares::Limits limits;
    // Goes through long double because total times percent could overflow 64-bit integers for a
    // huge total. The fraction is cut off: 30 percent of 4 GiB (4294967296) gives 1288490188
    // bytes, and 0 percent gives 0.
    const auto share = [&](std::uint64_t total) {
        return static_cast<std::uint64_t>(static_cast<long double>(total) *
                                          options.address_share_percent / 100.0L);
    };
    limits.max_chunk_bytes = share(options.max_total_chunk_bytes);
    limits.max_message_bytes = share(options.max_total_message_bytes);
    limits.max_sessions = options.max_sessions_per_address;
    limits.expiry = options.expiry;
    return limits;
}

http::HttpLimits _http_limits(const ServerOptions& options) {
    http::HttpLimits limits;
    // A limit of 0 is raised to 1, so it means neither "none" nor "unlimited" here.
    limits.max_connections = std::max<std::size_t>(1, options.max_connections);
    limits.max_connections_per_address = options.max_connections_per_address;
    limits.max_body_memory = options.max_body_memory;
    limits.header_timeout = options.header_timeout;
    limits.idle_timeout = options.idle_timeout;
    limits.tls_handshake_timeout = options.tls_handshake_timeout;
    limits.min_bytes_per_second = options.min_transfer_rate;
    // Negative counts become 0 before the cast, which would otherwise turn -1 into a huge unsigned
    // number.
    limits.io_threads = static_cast<unsigned>(std::max(0, options.worker_threads));
    return limits;
}

// Returns nullopt for plain HTTP. A lone certificate or key throws instead of silently falling
// back to unencrypted serving; start() calls this while building the HTTP server, so the error
// surfaces there.
std::optional<http::TlsFiles> _tls_files(const ServerOptions& options) {
    const bool has_cert = !options.tls_cert_file.empty();
    const bool has_key = !options.tls_key_file.empty();
    if (has_cert != has_key) {
        throw std::runtime_error("TLS needs both a certificate file and a key file");
    }
    if (!has_cert) {
        return std::nullopt;
    }
    return http::TlsFiles{options.tls_cert_file, options.tls_key_file};
}

// The routes only consult the fault rules and count chunk requests when the server was made so.
void _require_fault_injection(const ServerOptions& options) {
    if (!options.fault_injection) {
        throw std::logic_error("this relay was started without ServerOptions::fault_injection");
    }
}

std::string _url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

// Holds everything the server needs across starts and stops. The store, router and API service
// live as long as this object; the HTTP server, metrics listener and sweeper thread exist only
// between start() and drain().
struct RelayServer::Impl {
    Impl(ServerOptions server_options, std::unique_ptr<Storage> store)
        : options(std::move(server_options)),
          storage(options.metrics_port >= 0
                      ? metrics::make_metered_storage(std::move(store), store_meter)
                      : std::move(store)),
          access(options.host, options.relay_key, options.open),
          context{*storage,
                  access,
                  hooks,
                  options.max_message_bytes,
                  options.max_chunk_bytes,
                  options.max_answer_bytes,
                  options.long_polling ? &long_poll : nullptr,
                  options.chunk_pipeline,
                  options.fault_injection,
                  _limits(options),
                  options.address_share_percent > 0 || options.max_sessions_per_address > 0
                      ? &shares
                      : nullptr},
          shares(_share_limits(options)) {
        // The braced list above ends at `shares`, so the two fields after it begin with their
        // defaults. This one is known already; max_connections has to wait for start().
        context.max_session_chunk_bytes = options.max_session_chunk_bytes;
        register_relay_routes(router, context);
        if (options.long_polling) {
            storage->set_change_listener(&long_poll);
        }
    }
    // long_poll is declared after storage and so destroyed before it; clearing the listener keeps
    // the store from holding a dangling pointer in between.
    ~Impl() { storage->set_change_listener(nullptr); }

    // Loads the token secret and signing key on the first start, so that start() reports them.
    void start_api() {
        // The check on `api` makes this happen once: a start after a stop keeps the service and
        // does not register its routes a second time.
        if (options.api && !api) {
            api = std::make_unique<ApiService>(options);
            api->set_address_shares(context.shares);
            access.set_token_validator(api->relay_token_validator());
            // The URL is passed as a callback because the port may not be known until the listener
            // is bound, which happens later in start().
            api->register_routes(router, [this] { return url(); });
        }
    }

    std::string url() const {
        const bool tls = !options.tls_cert_file.empty();
        return std::string(tls ? "https://" : "http://") + _url_host(options.host) + ":" +
               std::to_string(port);
    }

    // Reads `http` without a null check, so the metrics listener may only run while the HTTP
    // server exists. start() and drain() order their steps to keep that true.
    std::string render_metrics() const {
        metrics::RelayReadings readings;
        readings.open_connections = http->open_connections();
        readings.shed_connections = http->shed_connections();
        readings.body_memory_bytes = http->body_memory_in_use();
        readings.resident_memory_bytes = metrics::resident_memory_bytes();
        try {
            // If one of these calls throws, the readings taken before it are kept and the later
            // ones stay at their defaults.
            readings.stored_chunks = storage->chunk_count();
            readings.stored_chunk_bytes = storage->chunk_bytes();
            readings.expired_items = storage->expired_count();
        } catch (const StorageUnavailable&) {
            // The rest of the page matters most while the store is away.
        }
        return metrics::render_metrics(router, http->counters(), store_meter, readings);
    }

    // Sweeps expired items a quarter of the expiry apart, and gives memory back in between.
    void sweep_until_stopped() {
        // The division is in whole seconds: 24 hours gives 6 hours, cut to 60 seconds; 40 seconds
        // gives 10; 3 seconds gives 0, raised to 100 milliseconds.
        const auto sweep_interval = std::clamp<std::chrono::steady_clock::duration>(
            options.expiry / 4, std::chrono::milliseconds(100), std::chrono::seconds(60));
        const auto wake_interval =
            std::min<std::chrono::steady_clock::duration>(sweep_interval, TRIM_INTERVAL);
        auto next_sweep = std::chrono::steady_clock::now() + sweep_interval;
        std::unique_lock lock(sweep_mutex);
        // The wait returns false on a timeout, which runs a round, and true once `stopping` is
        // set. The mutex is released only while waiting, so a sweep under way finishes before
        // drain() can set the flag.
        while (!sweep_wake.wait_for(lock, wake_interval, [this] { return stopping; })) {
            if (std::chrono::steady_clock::now() >= next_sweep) {
                try {
                    storage->sweep();
                } catch (const StorageUnavailable&) {
                    // The next round tries again; requests meanwhile answer 503.
                }
                // Counted from the end of the sweep, so a slow store is not swept back to back.
                next_sweep = std::chrono::steady_clock::now() + sweep_interval;
            }
            give_back_idle_memory();
        }
    }

    // Declaration order matters: members are built in this order, and `context` binds references
    // to the store, access policy and hooks above it. Of `shares`, built later, it takes only the
    // address.
    ServerOptions options;
    metrics::StoreMeter store_meter;  // before the store, which may count into it
    std::unique_ptr<Storage> storage;
    AccessPolicy access;
    RelayTestHooks hooks;
    LongPoll long_poll;
    RelayContext context;
    AddressShares shares;
    http::Router router;  // the relay's routes, and the API service's when it is on
    std::unique_ptr<ApiService> api;

    // Also serves as the "started" flag: start() returns early when it is set, drain() when it is
    // null.
    std::unique_ptr<http::HttpServer> http;
    std::unique_ptr<metrics::MetricsServer> metrics_listener;
    // 0 until the first start; keeps the last bound port after a stop.
    int port = 0;
    std::thread sweeper;
    std::mutex sweep_mutex;
    std::condition_variable sweep_wake;
    bool stopping = false;
};

// `options` is copied, not moved, because argument evaluation order is unspecified and a move
// could empty it before make_storage reads it.
RelayServer::RelayServer(ServerOptions options)
    : RelayServer(options, make_storage(options.store, _limits(options))) {}

RelayServer::RelayServer(ServerOptions options, std::unique_ptr<Storage> storage)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(storage))) {}

// Stopping joins the sweeper; destroying a std::thread that is still joinable would end the
// process.
RelayServer::~RelayServer() {
    stop();
}

void RelayServer::start() {
    if (impl_->http) {
        return;
    }
    // Comes before the exposure check, so that the API service's token validator is already
    // installed when access is judged.
    impl_->start_api();
    impl_->access.check_exposure();
    // Both bound before either is kept: a failure leaves the server as it was, not started.
    std::unique_ptr<metrics::MetricsServer> metrics_listener;
    if (impl_->options.metrics_port >= 0) {
        metrics_listener = std::make_unique<metrics::MetricsServer>(
            impl_->options.metrics_host, impl_->options.metrics_port,
            [impl = impl_.get()] { return impl->render_metrics(); });
    }
    impl_->http = std::make_unique<http::HttpServer>(
        impl_->router, _http_limits(impl_->options), _tls_files(impl_->options),
        impl_->options.log_requests, impl_->options.host, impl_->options.port);
    impl_->metrics_listener = std::move(metrics_listener);
    impl_->port = impl_->http->port();
    // Set before serving begins, so that the first /health answer already has the real limit.
    impl_->context.max_connections = impl_->http->connection_limit();
    impl_->http->start();
    if (impl_->metrics_listener) {
        impl_->metrics_listener->start();
    }
    // Needs no lock, as no sweeper is running here; without the reset a restarted server's sweeper
    // would exit at once.
    impl_->stopping = false;
    impl_->sweeper = std::thread([impl = impl_.get()] { impl->sweep_until_stopped(); });
}

void RelayServer::stop() {
    drain(std::chrono::milliseconds(0));
}

// Leaves the server ready for another start(). The metrics listener and the sweeper go before the
// HTTP server is destroyed, since a scrape reads from it.
void RelayServer::drain(std::chrono::milliseconds bound) {
    if (!impl_->http) {
        return;
    }
    impl_->http->drain(bound);
    // Last, so that a scrape during the drain still sees the relay.
    impl_->metrics_listener.reset();
    {
        // Setting the flag under the mutex keeps the sweeper from missing the wake-up between
        // testing the flag and going to sleep.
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

int RelayServer::metrics_port() const {
    return impl_->metrics_listener ? impl_->metrics_listener->port() : 0;
}

std::size_t RelayServer::connection_limit() const {
    return impl_->http ? impl_->http->connection_limit() : 0;
}

void RelayServer::set_token_validator(TokenValidator validator) {
    impl_->access.set_token_validator(std::move(validator));
}

void RelayServer::add_fault(FaultRule rule) {
    _require_fault_injection(impl_->options);
    impl_->hooks.faults.add(std::move(rule));
}
void RelayServer::clear_faults() {
    _require_fault_injection(impl_->options);
    impl_->hooks.faults.clear();
}
void RelayServer::set_ignore_exclude(bool ignore) {
    impl_->hooks.ignore_exclude = ignore;
}
void RelayServer::set_drop_chunk_after_download(bool drop) {
    impl_->hooks.drop_chunk_after_download = drop;
}
void RelayServer::set_clock_offset(std::chrono::duration<double> offset) {
    // The duration type already converts to seconds as a double, so 1500 milliseconds is stored as
    // 1.5.
    impl_->hooks.clock_offset_seconds = offset.count();
}
std::size_t RelayServer::most_chunk_requests_at_once(const std::string& method) const {
    _require_fault_injection(impl_->options);
    return impl_->hooks.chunk_requests.most_at_once(method);
}
// Asks the store directly, so it works before start() and after stop() too. StorageUnavailable
// reaches the caller here, unlike in render_metrics().
std::size_t RelayServer::stored_chunk_count() const {
    return impl_->storage->chunk_count();
}
std::uint64_t RelayServer::stored_chunk_bytes() const {
    return impl_->storage->chunk_bytes();
}

}  // namespace velorin::relay
