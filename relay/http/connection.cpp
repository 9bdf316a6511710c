// SPDX-License-Identifier: Apache-2.0
#include "relay/http/connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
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

// Headers and the part of a body read with them; a body goes on into the request itself.
constexpr std::size_t BUFFER_LIMIT = 64 * 1024;
// What an idle connection holds while it waits for its next request.
constexpr std::size_t FIRST_READ_BYTES = 1024;
// After refusing a request whose body is still coming, the rest is read and dropped for a short
// while: closing with unread bytes would reset the connection and could destroy the answer
// before the client has read it.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::uint64_t LINGER_BYTES = 4 * 1024 * 1024;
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

    // Runs on the connection's loop.
    void cut() {
        cut_off = true;
        beast::error_code ignored;
        socket().close(ignored);
        timer.cancel();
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
};

enum class Ending { keep_open, close, refused_mid_body };

bool _is_hang_up(const beast::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
           ec == asio::error::eof || ec == asio::error::operation_aborted ||
           ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
           ec == asio::ssl::error::stream_truncated;
}

// 414 while the request line itself is unfinished, 431 once the fields overflow.
int _header_overflow_status(const Parser& parser) {
    return parser.get().target().empty() ? 414 : 431;
}

std::optional<std::uint64_t> _declared_length(const Parser& parser) {
    const auto length = parser.content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}

std::string_view _path_of(const bhttp::request_header<>& head) {
    const std::string_view target(head.target().data(), head.target().size());
    return target.substr(0, target.find('?'));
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
    const auto waiter = first.waiters->subscribe(
        first.key, [executor = connection.executor, timer = &connection.timer,
                    token = std::weak_ptr<bool>(holding)] {
            asio::post(executor, [timer, token] {
                if (token.lock()) {
                    timer->cancel();
                }
            });
        });
    // What was stored between the first ask and the subscription woke nobody: ask once more.
    waiter->woken = true;
    while (response.hold) {
        if (!waiter->woken.exchange(false)) {
            if (Clock::now() >= first.deadline) {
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
    co_return response;
}

// A body of a declared length, read straight into the request; the bytes already read with the
// headers come first.
template <class Stream>
asio::awaitable<bool> _read_sized_body(Connection<Stream>& connection, beast::flat_buffer& buffer,
                                       std::uint64_t length, std::string& body) {
    body = take_body_buffer(length);
    std::size_t got = asio::buffer_copy(asio::buffer(body), buffer.data());
    buffer.consume(got);
    connection.body_bytes = got;
    while (got < length) {
        const auto [ec, read] =
            co_await read_some(connection.stream, asio::buffer(body.data() + got, length - got));
        if (ec) {
            co_return false;
        }
        got += read;
        connection.body_bytes = got;
    }
    co_return true;
}

// A chunked body, through the parser within the route's cap.
template <class Stream>
asio::awaitable<int> _read_chunked_body(Connection<Stream>& connection, beast::flat_buffer& buffer,
                                        Parser& parser, std::size_t cap) {
    parser.body_limit(cap);
    while (!parser.is_done()) {
        const auto [ec, read] =
            co_await bhttp::async_read_some(connection.stream, buffer, parser, _no_throw);
        connection.body_bytes = parser.get().body().size();
        if (ec == bhttp::error::body_limit) {
            co_return 413;
        }
        if (ec) {
            co_return _is_hang_up(ec) ? 0 : 400;
        }
    }
    co_return 200;
}

// Reads the body within the route's cap and the minimum rate; a refusal status, or 0 when the
// connection ended, or 200 once the body is whole (in `body`).
template <class Stream>
asio::awaitable<int> _read_body(Connection<Stream>& connection, const HttpLimits& limits,
                                beast::flat_buffer& buffer, Parser& parser, std::size_t cap,
                                std::string& body) {
    connection.body_bytes = 0;
    connection.deadline.set_paced(Clock::now(), limits.header_timeout, limits.min_bytes_per_second,
                                  connection.body_bytes);
    int status = 200;
    if (const auto length = _declared_length(parser)) {
        if (!co_await _read_sized_body(connection, buffer, *length, body)) {
            status = 0;
        }
    } else {
        status = co_await _read_chunked_body(connection, buffer, parser, cap);
        body = std::move(parser.get().body());
    }
    connection.deadline.clear();
    co_return status;
}

void _log_if_on(const FrontContext& front, std::string_view method, std::string_view path,
                int status, std::uint64_t in, std::uint64_t out, Clock::time_point started) {
    if (front.log_requests) {
        log_request(method, path, status, in, out, Clock::now() - started);
    }
}

// Answers a request refused before or while its body was read.
template <class Stream>
asio::awaitable<Ending> _refuse(FrontContext& front, Connection<Stream>& connection,
                                const Parser& parser, bool body_left, Response refusal,
                                Clock::time_point started) {
    const auto& head = parser.get();
    const bool keep = !body_left && !refusal.close && parser.keep_alive();
    const auto ec =
        co_await _write(connection, front.limits, refusal, {head.version(), keep, false});
    _log_if_on(front, head.method_string(), _path_of(head), refusal.status,
               parser.content_length().value_or(0), refusal.body_size(), started);
    if (!ec && keep) {
        co_return Ending::keep_open;
    }
    co_return body_left ? Ending::refused_mid_body : Ending::close;
}

template <class Stream>
asio::awaitable<Ending> _serve_request(FrontContext& front, Connection<Stream>& connection,
                                       beast::flat_buffer& buffer) {
    const HttpLimits& limits = front.limits;
    const auto started = Clock::now();
    const auto log = [&](std::string_view method, std::string_view path, int status,
                         std::uint64_t in, std::uint64_t out) {
        _log_if_on(front, method, path, status, in, out, started);
    };
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser.body_limit(boost::none);  // each route's own cap applies once it is known
    connection.allow(limits, limits.header_timeout);
    const auto [ec, read] =
        co_await bhttp::async_read_header(connection.stream, buffer, parser, _no_throw);
    if (ec) {
        if (_is_hang_up(ec)) {
            co_return Ending::close;
        }
        const int status = ec == bhttp::error::header_limit ? _header_overflow_status(parser) : 400;
        Response refusal = error_response(status);
        refusal.close = true;
        co_await _write(connection, limits, refusal, {});
        log("-", "-", status, 0, refusal.body_size());
        co_return Ending::refused_mid_body;
    }

    Intake intake = take_in(front.router, parser.get(), _declared_length(parser), limits,
                            connection.client_address);
    if (intake.refusal) {
        const Ending ending = co_await _refuse(front, connection, parser, !parser.is_done(),
                                               std::move(*intake.refusal), started);
        co_return ending;
    }
    const Route& route = *intake.route;
    Request& request = intake.request;
    if (!parser.is_done()) {
        if (const auto expect = request.header("Expect");
            expect && beast::iequals(*expect, "100-continue")) {
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            const std::array<asio::const_buffer, 1> pieces{asio::buffer(go_on)};
            co_await send_all(connection.stream, pieces);
        }
        const int body_status = co_await _read_body(connection, limits, buffer, parser,
                                                    route.max_body_bytes, request.body);
        if (body_status == 0) {
            co_return Ending::close;
        }
        if (body_status != 200) {
            Response refusal = error_response(body_status);
            refusal.close = true;
            const Ending ending =
                co_await _refuse(front, connection, parser, true, std::move(refusal), started);
            co_return ending;
        }
    }
    connection.deadline.clear();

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
    log(request.method, request.path, response.status, request.body.size(),
        request.is_head() ? 0 : response.body_size());
    co_return write_error || !keep_alive ? Ending::close : Ending::keep_open;
}

template <class Stream>
asio::awaitable<void> _linger(Connection<Stream>& connection) {
    auto& socket = connection.socket();
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection.deadline.set(Clock::now() + LINGER_TIME);
    std::array<char, 16 * 1024> sink;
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
    const auto [ec] =
        co_await connection.stream.async_handshake(asio::ssl::stream_base::server, _no_throw);
    if (ec) {
        co_return false;
    }
    // What the library sends after the handshake (session tickets) goes out now.
    const auto sent = co_await connection.stream.next_layer().flush();
    co_return !sent;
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
    while (!front.stopping) {
        if (buffer.size() == 0) {
            buffer.shrink_to_fit();
            if constexpr (_is_tls<Stream>) {
                connection->stream.next_layer().release_buffer();
            }
            front.registry.set_idle(slot.id, true);
            connection->allow(limits, limits.idle_timeout);
            const auto [ec, read] = co_await connection->stream.async_read_some(
                buffer.prepare(FIRST_READ_BYTES), _no_throw);
            if (ec) {
                break;
            }
            buffer.commit(read);
        }
        front.registry.set_idle(slot.id, false);
        // Full-size reads while a request is under way (the parser reads no more than the
        // buffer's free room); only waiting connections stay small.
        buffer.reserve(BUFFER_LIMIT);
        ending = co_await _serve_request(front, *connection, buffer);
        if (ending != Ending::keep_open) {
            break;
        }
    }
    if (ending == Ending::refused_mid_body && !connection->cut_off) {
        co_await _linger(*connection);
    }
    _close(*connection);
}

Response _busy_answer() {
    Response busy = error_response(503);
    busy.headers.emplace_back("Retry-After", "1");
    busy.close = true;
    return busy;
}

// A TLS newcomer with no room: the handshake and the answer under their deadlines, then close.
asio::awaitable<void> _turn_away_tls(FrontContext& front,
                                     std::shared_ptr<Connection<TlsStream>> connection) {
    struct TurnAwayCount {
        std::atomic<std::size_t>& count;
        ~TurnAwayCount() { --count; }
    } counted{front.tls_turn_aways};
    if (co_await _handshake(*connection, front.limits) &&
        !co_await _write(*connection, front.limits, _busy_answer(), {})) {
        // The request is likely on its way: closing with it unread would reset the connection.
        co_await _linger(*connection);
    }
    _close(*connection);
}

// No room even after shedding the idle. Plain HTTP gets its answer in one write that never
// waits; TLS needs a handshake first, which only a few turned-away connections get at a time.
template <class Stream>
void _turn_away(FrontContext& front, std::shared_ptr<Connection<Stream>> connection) {
    if constexpr (_is_tls<Stream>) {
        if (++front.tls_turn_aways <= MAX_TLS_TURN_AWAYS) {
            const auto executor = connection->executor;
            asio::co_spawn(executor, _turn_away_tls(front, std::move(connection)), asio::detached);
            return;
        }
        --front.tls_turn_aways;
    } else {
        static const std::string busy = [] {
            const Response answer = _busy_answer();
            return answer_head(answer, {}) + *answer.body;
        }();
        beast::error_code ignored;
        connection->socket().write_some(asio::buffer(busy), ignored);
    }
    _close(*connection);
}

template <class Stream, class... TlsContext>
void _start(FrontContext& front, tcp::socket socket, TlsContext&... tls) {
    beast::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    auto connection = std::make_shared<Connection<Stream>>(std::move(socket), tls...);
    connection->client_address = ec ? std::string() : remote.address().to_string();
    const std::weak_ptr<Connection<Stream>> weak = connection;
    const auto id = front.registry.open([weak] {
        if (const auto alive = weak.lock()) {
            asio::post(alive->executor, [alive] { alive->cut(); });
        }
    });
    if (!id) {
        _turn_away(front, std::move(connection));
        return;
    }
    connection->id = *id;
    const auto executor = connection->executor;
    asio::co_spawn(executor, _serve(front, std::move(connection)), asio::detached);
}

}  // namespace

void start_connection(FrontContext& front, tcp::socket socket, asio::ssl::context* tls) {
    if (tls) {
        _start<TlsStream>(front, std::move(socket), *tls);
    } else {
        _start<PlainStream>(front, std::move(socket));
    }
}

}  // namespace velorin::relay::http
