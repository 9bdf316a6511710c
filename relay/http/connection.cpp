// SPDX-License-Identifier: Apache-2.0
#include "relay/http/connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

#include "relay/http/answer_writer.hpp"
#include "relay/http/body_buffers.hpp"
#include "relay/http/client_address.hpp"
#include "relay/http/json_answers.hpp"
#include "relay/http/phase_deadline.hpp"
#include "relay/http/request_intake.hpp"
#include "relay/http/request_log.hpp"
#include "relay/http/transport.hpp"

namespace velorin::relay::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Parser = bhttp::request_parser<bhttp::string_body>;

constexpr auto _no_throw = asio::as_tuple(asio::use_awaitable);

// Headers and the part of a body read with them; a sized body goes on into the request itself.
constexpr std::size_t BUFFER_LIMIT = 64 * 1024;
// Headers are read in pieces of this size, so that little of a body lands in the connection's
// buffer (a body goes straight into its own).
constexpr std::size_t HEAD_READ = 1024;
// A body's first buffer holds at least this much; it then grows with what arrives.
constexpr std::size_t FIRST_BODY_BYTES = 1024;
// A large body moves into a kept chunk buffer once this much of it has come.
constexpr std::size_t KEPT_BUFFER_FROM = 64 * 1024;
// After refusing a request whose body is still coming, the rest is read and dropped for a short
// while: closing with unread bytes would reset the connection and could destroy the answer
// before the client has read it.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::uint64_t LINGER_BYTES = 4 * 1024 * 1024;
// A stopping relay still answers a request that comes this soon on an idle connection: a
// balancer may have sent one on it just as the relay stopped, and it takes the relay out of its
// rotation within about a second (HAProxy's example: two checks 500 ms apart).
constexpr auto DRAIN_IDLE_GRACE = std::chrono::seconds(2);
// TLS newcomers turned away with an answer at once; more than this are closed unanswered, so a
// full relay spends no more than this on handshakes it cannot serve.
constexpr std::size_t MAX_TLS_TURN_AWAYS = 32;

template <class Stream>
constexpr bool _is_tls = std::is_same_v<Stream, TlsStream>;

template <class Stream>
struct Connection {
    template <class... Args>
    explicit Connection(tcp::socket&& socket, Args&&... tls)
        : executor(socket.get_executor()),
          stream(std::move(socket), tls...),
          timer(executor),
          deadline(executor, [this] {
              beast::error_code ignored;
              this->socket().close(ignored);
          }) {
        beast::error_code ignored;
        this->socket().non_blocking(true, ignored);
    }

    tcp::socket& socket() { return beast::get_lowest_layer(stream); }

    // Runs on the connection's loop: the relay is stopping. A held answer is given at once; a
    // connection waiting for its next request waits DRAIN_IDLE_GRACE more at most. Whatever
    // request is under way or arrives meanwhile is answered, and the connection closes after it.
    void drain() {
        if (waiting_for_request) {
            deadline.set(Clock::now() + DRAIN_IDLE_GRACE);
        } else if (holding) {
            timer.cancel();
        }
    }

    // Runs on the connection's loop.
    void cut() {
        cut_off = true;
        beast::error_code ignored;
        socket().close(ignored);
        timer.cancel();
    }

    // Runs on the connection's loop: the body being read gives up its memory to another (a body
    // that was whole by then goes on to its handler).
    void shed_body() {
        if (!reading_body) {
            return;
        }
        body_shed = true;
        beast::error_code ignored;
        socket().cancel(ignored);
    }

    // Bounds a phase: from now for `allowed` plus what `bytes` take at the minimum rate.
    void allow(const HttpLimits& limits, std::chrono::milliseconds allowed,
               std::uint64_t bytes = 0) {
        const std::uint64_t rate = std::max<std::uint64_t>(1, limits.min_bytes_per_second);
        deadline.set(Clock::now() + allowed + std::chrono::milliseconds(bytes * 1000 / rate));
    }

    asio::any_io_executor executor;
    Stream stream;
    asio::steady_timer timer;  // a handler's requested delay, a held answer
    PhaseDeadline deadline;
    std::uint64_t body_bytes = 0;  // of the body being read: its deadline grows with them
    std::uint64_t id = 0;
    std::string client_address;
    bool cut_off = false;
    bool waiting_for_request = false;
    bool holding = false;
    bool reading_body = false;
    bool body_shed = false;
};

enum class Ending { keep_open, close, refused_mid_body };

// What reading a request's headers or body came to: 200 when whole, a refusal status, or 0
// when the connection ended.
constexpr int WHOLE = 200;
constexpr int ENDED = 0;

bool _is_hang_up(const beast::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
           ec == asio::error::eof || ec == asio::error::operation_aborted ||
           ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
           ec == asio::ssl::error::stream_truncated;
}

std::optional<std::uint64_t> _declared_length(const Parser& parser) {
    const auto length = parser.content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}

std::string_view _path_of(const bhttp::request_header<>& head) {
    const std::string_view target(head.target().data(), head.target().size());
    return target.substr(0, target.find('?'));
}

std::string_view _text_of(const beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Within the header timeout plus the body's size at the minimum rate.
template <class Stream>
asio::awaitable<beast::error_code> _write(Connection<Stream>& connection, const HttpLimits& limits,
                                          const Response& response, const AnswerFraming& framing) {
    connection.allow(limits, limits.header_timeout, framing.head ? 0 : response.body_size());
    const auto ec = co_await write_answer(connection.stream, response, framing);
    connection.deadline.clear();
    co_return ec;
}

Response _handle(const Route& route, Request& request) {
    try {
        return route.handle(request);
    } catch (const std::exception&) {
        return error_response(500);
    }
}

asio::awaitable<Response> _handle_off_loop(const Route& route, Request& request) {
    co_return _handle(route, request);
}

asio::awaitable<Response> _answer(FrontContext& front, const Route& route, Request& request) {
    if (route.may_block) {
        co_return co_await asio::co_spawn(front.handlers, _handle_off_loop(route, request),
                                          asio::use_awaitable);
    }
    co_return _handle(route, request);
}

std::optional<Response> _admission(const Route& route, const Request& request) {
    try {
        return admit_request(route, request);
    } catch (const std::exception&) {
        Response failed = error_response(500);
        failed.close = true;
        return failed;
    }
}

asio::awaitable<std::optional<Response>> _admit_off_loop(const Route& route,
                                                         const Request& request) {
    co_return _admission(route, request);
}

// The route's own check, where its handler would run: a store that may block is asked from the
// handler pool.
asio::awaitable<std::optional<Response>> _admit(FrontContext& front, const Route& route,
                                                const Request& request) {
    if (route.admit && route.may_block) {
        co_return co_await asio::co_spawn(front.handlers, _admit_off_loop(route, request),
                                          asio::use_awaitable);
    }
    co_return _admission(route, request);
}

// Holds an answer that says "nothing yet" on the connection's timer, asking the handler again
// whenever its key changes, until it has something or the first hold's deadline passes (then
// one last ask gives the ordinary answer).
template <class Stream>
asio::awaitable<Response> _hold(FrontContext& front, Connection<Stream>& connection,
                                const Route& route, Request& request, Response response) {
    const Hold first = *response.hold;
    // Wakes are posted to this loop; the token keeps one that comes after the hold from
    // touching the timer of a later request.
    const auto holding = std::make_shared<bool>(true);
    const auto waiter =
        first.waiters->subscribe(first.key, first.asker,
                                 [executor = connection.executor, timer = &connection.timer,
                                  token = std::weak_ptr<bool>(holding)] {
                                     asio::post(executor, [timer, token] {
                                         if (token.lock()) {
                                             timer->cancel();
                                         }
                                     });
                                 });
    // What was stored between the first ask and the subscription woke nobody: ask once more.
    waiter->woken = true;
    ++front.counters.held;
    connection.holding = true;
    while (response.hold) {
        if (!waiter->woken.exchange(false)) {
            // A stopping relay gives what the wait's end would give, at once.
            if (Clock::now() >= first.deadline || front.stopping) {
                response.hold.reset();
                break;
            }
            connection.timer.expires_at(first.deadline);
            co_await connection.timer.async_wait(_no_throw);
            if (connection.cut_off) {
                response.hold.reset();
                response.close = true;
                break;
            }
            waiter->woken = false;
        }
        response = co_await _answer(front, route, request);
    }
    connection.holding = false;
    --front.counters.held;
    co_return response;
}

// Reads until the end of the request's headers; gives WHOLE with the length of the header block
// (the buffer then holds it at its start), a refusal status, or ENDED.
template <class Stream>
asio::awaitable<std::pair<int, std::size_t>> _read_head(Connection<Stream>& connection,
                                                        beast::flat_buffer& buffer,
                                                        const HttpLimits& limits) {
    std::size_t searched = 0;
    std::size_t checked = 0;
    while (true) {
        const std::string_view text = _text_of(buffer);
        const auto end = text.find("\r\n\r\n", searched);
        // A header line that ends without its CR is malformed (the parser would refuse it): no
        // need to wait for an end that never comes. What follows the headers is a body.
        const std::size_t head_bytes = end == std::string_view::npos ? text.size() : end;
        for (; checked < head_bytes; ++checked) {
            if (text[checked] == '\n' && (checked == 0 || text[checked - 1] != '\r')) {
                co_return std::pair(400, 0);
            }
        }
        if (end != std::string_view::npos) {
            if (end + 4 > limits.max_header_bytes) {
                co_return std::pair(431, 0);
            }
            co_return std::pair(WHOLE, end + 4);
        }
        if (text.size() >= limits.max_header_bytes) {
            // 414 while the request line itself is unfinished.
            co_return std::pair(text.find("\r\n") == std::string_view::npos ? 414 : 431, 0);
        }
        searched = text.size() < 3 ? 0 : text.size() - 3;
        const std::size_t want = std::min(limits.max_header_bytes - text.size(), HEAD_READ);
        const auto [ec, read] = co_await read_some(connection.stream, buffer.prepare(want));
        if (ec) {
            co_return std::pair(ENDED, 0);
        }
        buffer.commit(read);
    }
}

// The next size of a body's buffer: twice the last, or what has come already if that is more.
std::size_t _next_body_size(std::size_t size, std::size_t arrived, std::uint64_t length) {
    const std::uint64_t wanted = std::max<std::uint64_t>(2 * size, size + arrived);
    return static_cast<std::size_t>(std::min(length, std::max<std::uint64_t>(wanted, 1)));
}

// Grows `body` (holding `got` bytes, its buffer `held` bytes of the share) to `size`, taking the
// share of the new buffer first; false when the share was refused. A large body moves into a
// kept buffer when one is there.
bool _grow_body(std::string& body, std::size_t got, std::size_t size, std::uint64_t length,
                BodyMemory::Share& share, std::uint64_t& held) {
    std::string grown;
    std::uint64_t taken = size;
    if (length >= KEPT_BODY_MIN_BYTES && size >= KEPT_BUFFER_FROM) {
        if (auto kept = take_kept_buffer(static_cast<std::size_t>(length))) {
            taken = kept->capacity();
            if (!share.grow(taken)) {
                give_back_body_buffer(std::move(*kept));
                return false;
            }
            grown = std::move(*kept);
        }
    }
    if (grown.empty()) {
        if (!share.grow(taken)) {
            return false;
        }
        grown.resize(size);
    }
    std::copy_n(body.data(), got, grown.data());
    body.swap(grown);
    share.give_back(held);
    held = taken;
    return true;
}

// A body of a declared length, read straight into the request through a buffer that grows with
// what arrives; the bytes already read with the headers come first.
template <class Stream>
asio::awaitable<int> _read_sized_body(Connection<Stream>& connection, beast::flat_buffer& buffer,
                                      std::uint64_t length, std::string& body,
                                      BodyMemory::Share& share) {
    body.clear();
    std::uint64_t held = 0;
    const auto early = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const auto first = static_cast<std::size_t>(
        std::min<std::uint64_t>(length, std::max(early, FIRST_BODY_BYTES)));
    if (!_grow_body(body, 0, first, length, share, held)) {
        co_return 503;
    }
    std::size_t got = asio::buffer_copy(asio::buffer(body.data(), early), buffer.data());
    buffer.consume(got);
    if (buffer.size() == 0) {
        buffer.shrink_to_fit();
    }
    connection.body_bytes = got;
    while (got < length) {
        if (got == body.size()) {
            const std::size_t next =
                _next_body_size(body.size(), arrived_bytes(connection.stream), length);
            if (!_grow_body(body, got, next, length, share, held)) {
                co_return 503;
            }
        }
        const auto [ec, read] = co_await read_some(
            connection.stream, asio::buffer(body.data() + got, body.size() - got));
        if (connection.body_shed) {
            co_return 503;
        }
        if (ec) {
            co_return ENDED;
        }
        got += read;
        connection.body_bytes = got;
    }
    body.resize(got);
    co_return WHOLE;
}

// A chunked body, through the parser within the route's cap; its share grows after each read.
template <class Stream>
asio::awaitable<int> _read_chunked_body(Connection<Stream>& connection, beast::flat_buffer& buffer,
                                        Parser& parser, std::size_t cap, BodyMemory::Share& share) {
    parser.body_limit(cap);
    std::uint64_t held = 0;
    while (!parser.is_done()) {
        const auto [ec, read] =
            co_await bhttp::async_read_some(connection.stream, buffer, parser, _no_throw);
        const std::string& body = parser.get().body();
        connection.body_bytes = body.size();
        if (connection.body_shed ||
            (body.capacity() > held && !share.grow(body.capacity() - held))) {
            co_return 503;
        }
        held = std::max<std::uint64_t>(held, body.capacity());
        if (ec == bhttp::error::body_limit) {
            co_return 413;
        }
        if (ec) {
            co_return _is_hang_up(ec) ? ENDED : 400;
        }
    }
    co_return WHOLE;
}

// Reads the body within the route's cap, the minimum rate and the front's body memory; WHOLE
// once the body is whole (in `body`), a refusal status, or ENDED.
template <class Stream>
asio::awaitable<int> _read_body(FrontContext& front, std::shared_ptr<Connection<Stream>> connection,
                                beast::flat_buffer& buffer, Parser& parser, std::size_t cap,
                                std::string& body) {
    const HttpLimits& limits = front.limits;
    connection->body_bytes = 0;
    connection->body_shed = false;
    connection->deadline.set_paced(Clock::now(), limits.header_timeout, limits.min_bytes_per_second,
                                   connection->body_bytes);
    const std::weak_ptr<Connection<Stream>> weak = connection;
    const auto share = front.bodies.start([weak] {
        if (const auto alive = weak.lock()) {
            asio::post(alive->executor, [alive] { alive->shed_body(); });
        }
    });
    int status = WHOLE;
    connection->reading_body = true;
    if (const auto length = _declared_length(parser)) {
        status = co_await _read_sized_body(*connection, buffer, *length, body, *share);
    } else {
        status = co_await _read_chunked_body(*connection, buffer, parser, cap, *share);
        body = std::move(parser.get().body());
    }
    connection->reading_body = false;
    connection->deadline.clear();
    co_return status;
}

// Counts the request under its route (null: none) and logs it when the log is on.
void _record(FrontContext& front, const Route* route, std::string_view method,
             std::string_view path, int status, std::uint64_t in, std::uint64_t out,
             Clock::time_point started) {
    front.counters.count_request(front.router.index_of(route), status, in, out);
    if (front.log_requests) {
        log_request(method, path, status, in, out, Clock::now() - started);
    }
}

// Answers a request refused before or while its body was read.
template <class Stream>
asio::awaitable<Ending> _refuse(FrontContext& front, Connection<Stream>& connection,
                                const Parser& parser, bool body_left, Response refusal,
                                const Route* route, Clock::time_point started) {
    const auto& head = parser.get();
    const bool keep = !body_left && !refusal.close && parser.keep_alive();
    const auto ec =
        co_await _write(connection, front.limits, refusal, {head.version(), keep, false});
    _record(front, route, head.method_string(), _path_of(head), refusal.status,
            parser.content_length().value_or(0), refusal.body_size(), started);
    if (!ec && keep) {
        co_return Ending::keep_open;
    }
    co_return body_left ? Ending::refused_mid_body : Ending::close;
}

Response _busy_answer() {
    Response busy = error_response(503);
    busy.headers.emplace_back("Retry-After", "1");
    busy.close = true;
    return busy;
}

// A newcomer from an address that holds its share of connections, all of them busy.
Response _crowded_answer() {
    Response crowded;
    answer_error(crowded, 429, "too many connections from this address");
    crowded.headers.emplace_back("Retry-After", "1");
    crowded.close = true;
    return crowded;
}

Response _refusal_answer(ConnectionRegistry::Refusal refusal) {
    return refusal == ConnectionRegistry::Refusal::address_full ? _crowded_answer()
                                                                : _busy_answer();
}

// The request line and headers, parsed from the header block at the start of `buffer`; a
// refusal status when they are malformed or folded.
int _parse_head(Parser& parser, beast::flat_buffer& buffer, std::size_t head_length) {
    const std::string_view head = _text_of(buffer).substr(0, head_length);
    if (has_folded_line(head)) {
        return 400;
    }
    beast::error_code ec;
    const std::size_t used = parser.put(asio::buffer(head.data(), head.size()), ec);
    if (ec || !parser.is_header_done() || used != head_length) {
        return 400;
    }
    buffer.consume(used);
    return WHOLE;
}

template <class Stream>
asio::awaitable<Ending> _serve_request(FrontContext& front,
                                       const std::shared_ptr<Connection<Stream>>& shared,
                                       beast::flat_buffer& buffer) {
    Connection<Stream>& connection = *shared;
    const HttpLimits& limits = front.limits;
    const auto started = Clock::now();
    const auto log = [&](const Route* route, std::string_view method, std::string_view path,
                         int status, std::uint64_t in, std::uint64_t out) {
        _record(front, route, method, path, status, in, out, started);
    };
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser.body_limit(boost::none);  // each route's own cap applies once it is known
    connection.allow(limits, limits.header_timeout);
    const auto [head_status, head_length] = co_await _read_head(connection, buffer, limits);
    const int parsed =
        head_status == WHOLE ? _parse_head(parser, buffer, head_length) : head_status;
    if (parsed == ENDED) {
        co_return Ending::close;
    }
    if (parsed != WHOLE) {
        Response refusal = error_response(parsed);
        refusal.close = true;
        co_await _write(connection, limits, refusal, {});
        log(nullptr, "-", "-", parsed, 0, refusal.body_size());
        co_return Ending::refused_mid_body;
    }

    Intake intake = take_in(front.router, parser.get(), _declared_length(parser), limits,
                            connection.client_address);
    if (!intake.refusal) {
        intake.refusal = co_await _admit(front, *intake.route, intake.request);
    }
    if (intake.refusal) {
        const Ending ending = co_await _refuse(front, connection, parser, !parser.is_done(),
                                               std::move(*intake.refusal), intake.route, started);
        co_return ending;
    }
    const Route& route = *intake.route;
    Request& request = intake.request;
    if (!parser.is_done()) {
        // Only once the request is admitted: a client that waits for this sends nothing before.
        if (const auto expect = request.header("Expect");
            expect && beast::iequals(*expect, "100-continue")) {
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            const std::array<asio::const_buffer, 1> pieces{asio::buffer(go_on)};
            co_await send_all(connection.stream, pieces);
        }
        const int body_status =
            co_await _read_body(front, shared, buffer, parser, route.max_body_bytes, request.body);
        if (body_status == ENDED) {
            co_return Ending::close;
        }
        if (body_status != WHOLE) {
            Response refusal = body_status == 503 ? _busy_answer() : error_response(body_status);
            refusal.close = true;
            request.body.clear();
            request.body.shrink_to_fit();
            const Ending ending = co_await _refuse(front, connection, parser, true,
                                                   std::move(refusal), &route, started);
            co_return ending;
        }
    }
    connection.deadline.clear();
    // Taken now: a handler may move the body into the store.
    const std::uint64_t body_bytes = request.body.size();

    Interception step = route.intercept ? route.intercept(request) : Interception{};
    if (step.delay.count() > 0) {
        connection.timer.expires_after(step.delay);
        co_await connection.timer.async_wait(_no_throw);
        if (connection.cut_off) {
            co_return Ending::close;
        }
    }
    Response response;
    if (step.answer) {
        response = std::move(*step.answer);
    } else {
        response = co_await _answer(front, route, request);
        if (response.hold) {
            response = co_await _hold(front, connection, route, request, std::move(response));
        }
    }
    const bool keep_alive = parser.keep_alive() && !response.close && !front.stopping;
    const auto write_error = co_await _write(
        connection, limits, response, {parser.get().version(), keep_alive, request.is_head()});
    log(&route, request.method, request.path, response.status, body_bytes,
        request.is_head() ? 0 : response.body_size());
    co_return write_error || !keep_alive ? Ending::close : Ending::keep_open;
}

template <class Stream>
asio::awaitable<void> _linger(Connection<Stream>& connection) {
    auto& socket = connection.socket();
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection.deadline.set(Clock::now() + LINGER_TIME);
    // What lingering reads is dropped: one buffer per thread serves every connection on it.
    static thread_local std::array<char, 16 * 1024> sink;
    for (std::uint64_t dropped = 0; dropped < LINGER_BYTES;) {
        const auto [ec, read] = co_await socket.async_read_some(asio::buffer(sink), _no_throw);
        if (ec) {
            break;
        }
        dropped += read;
    }
}

template <class Stream>
void _close(Connection<Stream>& connection) {
    beast::error_code ignored;
    connection.socket().shutdown(tcp::socket::shutdown_both, ignored);
    connection.socket().close(ignored);
}

// The handshake within its deadline; false when it failed.
asio::awaitable<bool> _handshake(Connection<TlsStream>& connection, const HttpLimits& limits) {
    connection.allow(limits, limits.tls_handshake_timeout);
    const auto ec = co_await connection.stream.handshake();
    co_return !ec;
}

template <class Stream>
asio::awaitable<void> _serve(FrontContext& front, std::shared_ptr<Connection<Stream>> connection) {
    struct RegistrySlot {
        ConnectionRegistry& registry;
        std::uint64_t id;
        ~RegistrySlot() { registry.release(id); }
    } slot{front.registry, connection->id};
    const HttpLimits& limits = front.limits;

    front.registry.set_idle(slot.id, true);
    if constexpr (_is_tls<Stream>) {
        if (!co_await _handshake(*connection, limits)) {
            _close(*connection);
            co_return;
        }
    }
    beast::flat_buffer buffer(BUFFER_LIMIT);
    Ending ending = Ending::close;
    // A connection taken in as the relay stops still gets its first request answered.
    for (bool first = true; first || !front.stopping; first = false) {
        if (buffer.size() == 0) {
            // Waiting for the next request holds no buffer at all.
            buffer.shrink_to_fit();
            if constexpr (_is_tls<Stream>) {
                connection->stream.release_buffers();
            }
            front.registry.set_idle(slot.id, true);
            connection->allow(limits, front.stopping ? DRAIN_IDLE_GRACE : limits.idle_timeout);
            connection->waiting_for_request = true;
            const bool ended = static_cast<bool>(co_await wait_readable(connection->stream));
            connection->waiting_for_request = false;
            if (ended) {
                break;
            }
        }
        front.registry.set_idle(slot.id, false);
        ending = co_await _serve_request(front, connection, buffer);
        if (ending != Ending::keep_open) {
            break;
        }
    }
    if (ending == Ending::refused_mid_body && !connection->cut_off) {
        co_await _linger(*connection);
    }
    _close(*connection);
}

// A TLS newcomer with no room: the handshake and the answer under their deadlines, then close.
asio::awaitable<void> _turn_away_tls(FrontContext& front,
                                     std::shared_ptr<Connection<TlsStream>> connection,
                                     ConnectionRegistry::Refusal refusal) {
    struct TurnAwayCount {
        std::atomic<std::size_t>& count;
        ~TurnAwayCount() { --count; }
    } counted{front.tls_turn_aways};
    if (co_await _handshake(*connection, front.limits) &&
        !co_await _write(*connection, front.limits, _refusal_answer(refusal), {})) {
        // The request is likely on its way: closing with it unread would reset the connection.
        co_await _linger(*connection);
    }
    _close(*connection);
}

// No room even after shedding the idle. Plain HTTP gets its answer in one write that never
// waits; TLS needs a handshake first, which only a few turned-away connections get at a time.
template <class Stream>
void _turn_away(FrontContext& front, std::shared_ptr<Connection<Stream>> connection,
                ConnectionRegistry::Refusal refusal) {
    front.counters.turned_away.fetch_add(1, std::memory_order_relaxed);
    if constexpr (_is_tls<Stream>) {
        if (++front.tls_turn_aways <= MAX_TLS_TURN_AWAYS) {
            const auto executor = connection->executor;
            asio::co_spawn(executor, _turn_away_tls(front, std::move(connection), refusal),
                           asio::detached);
            return;
        }
        --front.tls_turn_aways;
    } else {
        const auto whole = [](const Response& answer) {
            return answer_head(answer, {}) + *answer.body;
        };
        static const std::string busy = whole(_busy_answer());
        static const std::string crowded = whole(_crowded_answer());
        const std::string& answer =
            refusal == ConnectionRegistry::Refusal::address_full ? crowded : busy;
        beast::error_code ignored;
        connection->socket().write_some(asio::buffer(answer), ignored);
    }
    _close(*connection);
}

template <class Stream, class... TlsContext>
void _start(FrontContext& front, tcp::socket socket, TlsContext... tls) {
    beast::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    auto connection = std::make_shared<Connection<Stream>>(std::move(socket), tls...);
    connection->client_address = ec ? std::string() : remote.address().to_string();
    const std::weak_ptr<Connection<Stream>> weak = connection;
    const auto opened = front.registry.open(
        client_address_key(connection->client_address),
        [weak] {
            if (const auto alive = weak.lock()) {
                asio::post(alive->executor, [alive] { alive->cut(); });
            }
        },
        [weak] {
            if (const auto alive = weak.lock()) {
                asio::post(alive->executor, [alive] { alive->drain(); });
            }
        });
    if (!opened.id) {
        _turn_away(front, std::move(connection), opened.refusal);
        return;
    }
    connection->id = *opened.id;
    const auto executor = connection->executor;
    asio::co_spawn(executor, _serve(front, std::move(connection)), asio::detached);
}

}  // namespace

void start_connection(FrontContext& front, tcp::socket socket, SSL_CTX* tls) {
    if (tls) {
        _start<TlsStream>(front, std::move(socket), tls);
    } else {
        _start<PlainStream>(front, std::move(socket));
    }
}

}  // namespace velorin::relay::http
