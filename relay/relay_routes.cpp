// SPDX-License-Identifier: Apache-2.0
#include "relay/relay_routes.hpp"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "relay/http/body_buffers.hpp"
#include "relay/http/json_answers.hpp"
#include "relay/message_json.hpp"
#include "relay/validation.hpp"
#include "velorin/common/version.hpp"
#include "velorin/net/relay_client.hpp"

namespace velorin::relay {
namespace {

using nlohmann::ordered_json;

// Serves the relay's HTTP API for health, mailbox messages and file chunks.
// register_relay_routes() ties each method and path to a handler and gives the POST routes an
// admit step, which judges a request by its headers before the body is read; the handler then
// checks again with the real size. A post is validated, authorised, held against the address's
// share and stored, and only then charged and announced to long polls. Helpers that refuse write
// the error into the response they were given, so their caller just returns it. All handlers share
// the one RelayContext.
constexpr const char* MESSAGES_PATH = "/v1/sessions/{}/messages";
constexpr const char* CHUNK_PATH = "/v1/sessions/{}/files/{}/chunks/{}";

using http::Request;
using http::Response;

// Answers 400 and gives false when the session ID in the path is malformed.
bool _check_session_id(const std::string& session_id, Response& response) {
    if (!is_session_id(session_id)) {
        answer_error(response, 400, "invalid session ID");
        return false;
    }
    return true;
}

bool _authorise(RelayContext& context, const Request& request, Response& response,
                const std::string& session_id) {
    // Callers check the form of the session ID first, so the access check sees only well-formed
    // ones.
    if (context.access.allows(request.header(RELAY_KEY_HEADER), request.header(RELAY_TOKEN_HEADER),
                              session_id)) {
        return true;
    }
    answer_error(response, 401, "relay access denied");
    return false;
}

std::optional<ChunkKey> _chunk_key(const Request& request, Response& response) {
    // The captures follow the order of the braces in CHUNK_PATH: session, file, index.
    const std::string& session_id = request.captures[0];
    const std::string& file_id = request.captures[1];
    if (!_check_session_id(session_id, response)) {
        return std::nullopt;
    }
    if (!is_file_id(file_id)) {
        answer_error(response, 400, "invalid file ID");
        return std::nullopt;
    }
    const auto index = parse_chunk_index(request.captures[2]);
    // Tests whether there is a number at all, so index 0 is valid.
    if (!index) {
        answer_error(response, 400, "invalid chunk index");
        return std::nullopt;
    }
    return ChunkKey{session_id, file_id, *index};
}

// The chunk a request names once its sender may use that session; none when an answer is
// already given.
std::optional<ChunkKey> _allowed_chunk_key(RelayContext& context, const Request& request,
                                           Response& response) {
    auto key = _chunk_key(request, response);
    // The form is checked before the access, so a malformed path gets 400 even from a sender
    // without access. The order also protects key->session_id from an empty key.
    if (!key || !_authorise(context, request, response, key->session_id)) {
        return std::nullopt;
    }
    return key;
}

// The key the sender's address counts under in its share; nothing when shares are off.
std::optional<std::string> _share_key(const RelayContext& context, const Request& request) {
    if (context.shares == nullptr) {
        return std::nullopt;
    }
    return share_key(request.client_address);
}

std::string _chunk_key_text(const ChunkKey& key) {
    // Gives for example s1/f1/3. Charging and releasing a chunk must use the same text, or the
    // charge would stay after the chunk is gone.
    return key.session_id + "/" + key.file_id + "/" + std::to_string(key.index);
}

void _answer_share_full(Response& response) {
    answer_error(response, 507, "address storage full");
}

double _relay_time(const RelayContext& context) {
    // Wall-clock time, since the value goes out to clients, for whom a steady clock's reading
    // would mean nothing.
    const std::chrono::duration<double> now = std::chrono::system_clock::now().time_since_epoch();
    return now.count() + context.hooks.clock_offset_seconds.load();
}

std::string _render(const StoredMessage& message) {
    std::string text;
    // The 64 spare bytes are for the braces and the two added members; a longer text only costs a
    // reallocation.
    text.reserve(message.members.size() + 64);
    text += '{';
    text += message.members;
    // Members `"a":1` with seq 7 give {"a":1,"seq":7,"received_at":...}. With no members, the
    // comma would leave `{,`, which is not JSON.
    if (!message.members.empty()) {
        text += ',';
    }
    text += "\"seq\":";
    text += std::to_string(message.seq);
    text += ",\"received_at\":";
    // The JSON library writes a double so that it reads back to the same value.
    text += ordered_json(message.received_at).dump();
    text += '}';
    return text;
}

void _answer_storage_full(Response& response) {
    answer_error(response, 507, "relay storage full");
}

// 507 while the store cannot write (its disk is full), so that a proxy's health check takes the
// relay out of rotation; downloads and deletes still work meanwhile, and free the space.
Response _health(RelayContext& context, Request&) {
    // Comes before anything is built: if it throws StorageUnavailable, the route's wrapper answers
    // 503 instead.
    context.storage.ping();
    const bool full = context.storage.state() == StorageState::full;
    Response response;
    ordered_json body = {{"ok", !full}};
    if (full) {
        body["error"] = "relay storage full";
    }
    body["service"] = "velorin-relay";
    body["version"] = APP_VERSION;
    ordered_json features = ordered_json::array();
    if (context.long_poll) {
        features.push_back(WAIT_FEATURE);
    }
    if (context.chunk_pipeline) {
        features.push_back(RelayClient::CHUNK_PIPELINE_FEATURE);
    }
    // The member is left out altogether when the relay offers none of the optional features.
    if (!features.empty()) {
        body["features"] = std::move(features);
    }
    // What a client needs to know before it sends: a transfer that cannot fit fails at once
    // instead of at its last chunk.
    ordered_json limits = ordered_json::object();
    // Zero is not published here or for the session's chunk bytes; the member is then missing.
    // Loading the value once keeps the test and the published number the same.
    if (const std::size_t connections = context.max_connections.load(); connections > 0) {
        limits["max_connections"] = connections;
    }
    if (context.max_session_chunk_bytes > 0) {
        limits[std::string(RelayClient::SESSION_CHUNK_BYTES_LIMIT)] =
            context.max_session_chunk_bytes;
    }
    limits["max_message_bytes"] = context.max_message_bytes;
    limits["max_chunk_bytes"] = context.max_chunk_bytes;
    limits["max_messages"] = context.quotas.max_messages_per_mailbox;
    limits["max_session_message_bytes"] = context.quotas.max_session_message_bytes;
    limits["min_chunk_cost_bytes"] = CHUNK_BOOKKEEPING_BYTES;
    body["limits"] = std::move(limits);
    body["storage"] = full ? "full" : "ok";
    answer_json(response, full ? 507 : 200, body);
    return response;
}

// How long the request may be held; none when it may not or the relay does not hold answers.
// Answers 400 and gives false for a malformed wait.
bool _wait_of(RelayContext& context, const Request& request, Response& response,
              std::optional<std::chrono::milliseconds>& wait) {
    // With long polling off, the wait is not even parsed, so a malformed one is ignored rather
    // than refused.
    if (!context.long_poll) {
        return true;
    }
    try {
        wait = LongPoll::requested_wait(request);
        return true;
    } catch (const std::invalid_argument& error) {
        answer_error(response, 400, error.what());
        return false;
    }
}

// A post is refused from its headers alone when its sender may not use the session or the
// mailbox has no room for a message of the declared length, so that no body is read for it.
std::optional<Response> _admit_message(RelayContext& context, const Request& request) {
    Response response;
    const std::string& session_id = request.captures[0];
    if (!_check_session_id(session_id, response) ||
        !_authorise(context, request, response, session_id)) {
        return response;
    }
    // The members come to the body less its braces; a body sent in chunks says nothing ahead.
    const auto declared = parse_whole_number(request.header("Content-Length").value_or("0"));
    // A declared length of 52 counts as 50 bytes of members. A length of 2 or less, or one that is
    // missing or unreadable, counts as 0, as the subtraction would otherwise wrap around.
    const std::uint64_t members = declared && *declared > 2 ? *declared - 2 : 0;
    const auto share = _share_key(context, request);
    // The sender's length is not known yet and counts as 0, so this is a first estimate.
    // _post_message() asks again with the real sizes and may still refuse.
    if (share && !context.shares->message_room(*share, message_cost(0, members),
                                               AddressShares::Clock::now())) {
        _answer_share_full(response);
        return response;
    }
    switch (context.storage.message_room(session_id, message_cost(0, members))) {
        case StoreResult::stored:
            // No response means the post is admitted and its body may be read.
            return std::nullopt;
        case StoreResult::storage_full:
            _answer_storage_full(response);
            return response;
        // The remaining refusals concern this session rather than the whole relay, so they get 429
        // instead of 507.
        default:
            answer_error(response, 429, "mailbox full");
            return response;
    }
}

Response _post_message(RelayContext& context, Request& request) {
    Response response;
    const std::string& session_id = request.captures[0];
    // Checked again here, so the handler does not depend on the admit step having run.
    if (!_check_session_id(session_id, response) ||
        !_authorise(context, request, response, session_id)) {
        return response;
    }
    // Kept as it was sent: what the peer reads back is byte for byte what was posted.
    auto read = read_posted_message(request.body);
    if (const auto* refusal = std::get_if<std::string>(&read)) {
        answer_error(response, 400, *refusal);
        return response;
    }
    PostedMessage& message = std::get<PostedMessage>(read);
    // A copy, because the original is moved into the store below and the long polls still need the
    // name afterwards. The cost is worked out before the move for the same reason.
    const std::string sender = message.sender;
    const std::uint64_t cost = message_cost(message.sender.size(), message.members.size());
    const auto share = _share_key(context, request);
    // This only asks for room. The charge follows once the store has kept the message, so a
    // refused post costs the address nothing.
    if (share && !context.shares->message_room(*share, cost, AddressShares::Clock::now())) {
        _answer_share_full(response);
        return response;
    }
    const double received_at = _relay_time(context);
    const AppendOutcome outcome = context.storage.append_message(
        session_id, std::move(message.sender), std::move(message.members), received_at);
    if (outcome.result == StoreResult::storage_full) {
        _answer_storage_full(response);
        return response;
    }
    if (outcome.result != StoreResult::stored) {
        answer_error(response, 429, "mailbox full");
        return response;
    }
    if (context.shares != nullptr) {
        // Read anew, since the store call in between may have taken time.
        const auto now = AddressShares::Clock::now();
        if (share) {
            context.shares->charge_message(*share, cost, now);
        }
        // Reported even when the address has no share key, which is why it stands outside the
        // inner condition.
        context.shares->session_written(session_id, now);
    }
    // Comes after the append has succeeded, so a reader woken by it can find the message in the
    // store.
    if (context.long_poll) {
        context.long_poll->message_stored(session_id, sender);
    }
    ordered_json body;
    body["ok"] = true;
    body["seq"] = outcome.seq;
    body["received_at"] = received_at;
    answer_json(response, 200, body);
    return response;
}

Response _get_messages(RelayContext& context, Request& request) {
    Response response;
    const std::string& session_id = request.captures[0];
    if (!_check_session_id(session_id, response) ||
        !_authorise(context, request, response, session_id)) {
        return response;
    }
    std::uint64_t after = 0;
    if (request.has_param("after")) {
        const auto parsed = parse_whole_number(request.param("after"));
        // A malformed value is refused instead of falling back to 0, which stands for a missing
        // parameter.
        if (!parsed) {
            answer_error(response, 400, "after must be a whole number");
            return response;
        }
        after = *parsed;
    }
    std::optional<std::chrono::milliseconds> wait;
    if (!_wait_of(context, request, response, wait)) {
        return response;
    }
    const std::string exclude =
        context.hooks.ignore_exclude.load() ? std::string() : request.param("exclude");

    const auto messages =
        context.storage.messages_after(session_id, after, exclude, context.max_answer_bytes);
    // A wait is set only when _wait_of() found long polling on, so long_poll can be used here
    // without another check. The empty list below is still filled in as the body.
    if (messages.empty() && wait) {
        response.hold = context.long_poll->hold_messages(session_id, exclude, *wait);
    }
    // Put together as text, because the stored members must go out unchanged; parsing them into
    // JSON values could alter a long number.
    auto body = std::make_shared<std::string>("{\"messages\":[");
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) {
            *body += ',';
        }
        *body += _render(*messages[i]);
    }
    *body += "]}";
    response.content_type = "application/json";
    response.body = std::move(body);
    return response;
}

// An upload is refused from its headers alone when it names no valid chunk, its sender may not
// use the session or the store cannot write, so that no body is read for it.
std::optional<Response> _admit_chunk(RelayContext& context, const Request& request) {
    Response response;
    if (!_allowed_chunk_key(context, request, response)) {
        return response;
    }
    // Looks only at the state of the store as a whole; the session's own limit shows up when
    // put_chunk() is called.
    if (context.storage.state() == StorageState::full) {
        _answer_storage_full(response);
        return response;
    }
    const auto declared = parse_whole_number(request.header("Content-Length").value_or("0"));
    const auto share = _share_key(context, request);
    // A missing or unreadable length is costed as an empty chunk here, and _post_chunk() asks
    // again with the size received.
    if (share && !context.shares->chunk_room(*share, chunk_cost(declared.value_or(0)),
                                             AddressShares::Clock::now())) {
        _answer_share_full(response);
        return response;
    }
    return std::nullopt;
}

Response _post_chunk(RelayContext& context, Request& request) {
    Response response;
    const auto key = _allowed_chunk_key(context, request, response);
    if (!key) {
        return response;
    }
    // Taken before the body is moved into the store, as the share, the charge and the answer all
    // need it later.
    const std::size_t size = request.body.size();
    const auto share = _share_key(context, request);
    const auto now = AddressShares::Clock::now();
    if (share && !context.shares->chunk_room(*share, chunk_cost(size), now)) {
        _answer_share_full(response);
        return response;
    }
    const StoreResult stored =
        context.storage.put_chunk(*key, http::share_body(std::move(request.body)));
    // This refusal has a text of its own, so a client can tell a full session from a full relay;
    // other refusals are answered as a full relay.
    if (stored == StoreResult::session_full) {
        answer_error(response, 507, "session storage full");
        return response;
    }
    if (stored != StoreResult::stored) {
        _answer_storage_full(response);
        return response;
    }
    // An upload may replace a chunk that already has a charge. With a share key the new charge is
    // filed under the same chunk text; without one the old charge is dropped, because the bytes it
    // stood for are gone.
    if (share) {
        context.shares->charge_chunk(*share, _chunk_key_text(*key), chunk_cost(size), now);
    } else if (context.shares != nullptr) {
        context.shares->chunk_removed(_chunk_key_text(*key));  // a replaced one's charge
    }
    if (context.shares != nullptr) {
        context.shares->session_written(key->session_id, now);
    }
    if (context.long_poll) {
        // Follows the successful put, so a download woken by it can find the chunk.
        context.long_poll->chunk_stored(*key);
    }
    ordered_json body;
    body["ok"] = true;
    body["size"] = size;
    answer_json(response, 200, body);
    return response;
}

Response _get_chunk(RelayContext& context, Request& request) {
    Response response;
    const auto key = _allowed_chunk_key(context, request, response);
    std::optional<std::chrono::milliseconds> wait;
    // The key is tested first, so a bad path or missing access is answered before a malformed
    // wait.
    if (!key || !_wait_of(context, request, response, wait)) {
        return response;
    }
    // HEAD only asks after the chunk: it never takes it away.
    const bool retain = request.header(RETAIN_CHUNK_HEADER) == "1" || request.is_head();
    // A plain GET takes the chunk out of the store; the retain header set to "1" leaves it there.
    // The hook makes `take` true in every case.
    const bool take = !retain || context.hooks.drop_chunk_after_download.load();
    const ChunkData data = context.storage.get_chunk(*key, take);
    // The charge is released only when this request really removed a chunk, not on a miss or a
    // retained download.
    if (data && take && context.shares != nullptr) {
        context.shares->chunk_removed(_chunk_key_text(*key));
    }
    if (!data) {
        answer_error(response, 404, "chunk not found");
        if (wait) {
            // The hold is added to a finished 404, so the response is complete with or without a
            // wait.
            response.hold = context.long_poll->hold_chunk(*key, *wait);
        }
        return response;
    }
    response.content_type = "application/octet-stream";
    response.body = data;  // sent straight from the stored buffer, no copy per answer
    return response;
}

Response _delete_chunk(RelayContext& context, Request& request) {
    Response response;
    const auto key = _allowed_chunk_key(context, request, response);
    if (!key) {
        return response;
    }
    // Deleting is idempotent: a chunk the receiver already took is no error for the sender.
    const bool deleted = context.storage.delete_chunk(*key);
    // Runs even when nothing was deleted, so a charge left behind by a chunk that is already gone
    // is cleared too.
    if (context.shares != nullptr) {
        context.shares->chunk_removed(_chunk_key_text(*key));
    }
    ordered_json body;
    body["ok"] = true;
    body["deleted"] = deleted;
    answer_json(response, 200, body);
    return response;
}

// Injected test faults: a delay, then an error status or the normal answer.
http::Interception _fault(RelayContext& context, const Request& request) {
    http::Interception step;
    // A HEAD request is matched against the rules for GET.
    const auto rule =
        context.hooks.faults.take(request.is_head() ? "GET" : request.method, request.path);
    if (!rule) {
        return step;
    }
    step.delay = rule->delay;
    // Status 0 means a delay only: no answer is set, and the request goes on to its handler.
    if (rule->status != 0) {
        Response answer;
        answer_error(answer, rule->status, "injected fault");
        step.answer = std::move(answer);
    }
    return step;
}

// A store that cannot serve gets 503 and the relay goes on.
template <class Answer>
auto _unless_unavailable(Answer answer) -> decltype(answer()) {
    // Serves handlers, which return a Response, and admit steps, which return an optional one. For
    // the latter the 503 counts as a refusal, so the body is not read. Other exceptions pass
    // through.
    try {
        return answer();
    } catch (const StorageUnavailable&) {
        Response unavailable;
        answer_error(unavailable, 503, "relay storage unavailable");
        return unavailable;
    }
}

}  // namespace

void register_relay_routes(http::Router& router, RelayContext& context) {
    // The route lambdas keep this pointer after the function returns, so the context must live as
    // long as the router is in use.
    RelayContext* ctx = &context;
    const auto add = [&](const char* method, const char* pattern, std::size_t max_body,
                         Response (*handle)(RelayContext&, Request&)) {
        http::Route route;
        route.method = method;
        route.pattern = pattern;
        route.max_body_bytes = max_body;
        route.may_block = ctx->storage.may_block();
        // Chunk requests are counted from here to their answer (a fault's answer not at all).
        const bool gauged = ctx->fault_injection && pattern == std::string_view(CHUNK_PATH);
        if (ctx->fault_injection) {
            route.intercept = [ctx, gauged](const Request& request) {
                http::Interception step = _fault(*ctx, request);
                // A fault that answers keeps the handler from running, so ended() would not follow
                // and the count would stay too high.
                if (gauged && !step.answer) {
                    ctx->hooks.chunk_requests.began(request.method);
                }
                return step;
            };
        }
        route.handle = [ctx, handle, gauged](Request& request) {
            // The destructor ends the count on every way out of the handler, including an
            // exception that _unless_unavailable() lets through.
            struct ChunkRequestEnd {
                RelayContext* ctx;
                const Request& request;
                bool gauged;
                ~ChunkRequestEnd() {
                    if (gauged) {
                        ctx->hooks.chunk_requests.ended(request.method);
                    }
                }
            } answered{ctx, request, gauged};
            return _unless_unavailable([&] { return handle(*ctx, request); });
        };
        if (std::string_view(method) == "POST") {
            // A POST route with any other pattern gets the message check, which reads a session ID
            // from the first capture. A new kind of POST needs its own choice here.
            const auto admit =
                pattern == std::string_view(CHUNK_PATH) ? _admit_chunk : _admit_message;
            route.admit = [ctx, admit](const Request& request) {
                return _unless_unavailable([&] { return admit(*ctx, request); });
            };
        }
        router.add(std::move(route));
    };
    // The third argument is the largest body accepted; routes that expect none pass 0.
    add("GET", "/health", 0, _health);
    add("POST", MESSAGES_PATH, context.max_message_bytes, _post_message);
    add("GET", MESSAGES_PATH, 0, _get_messages);
    add("POST", CHUNK_PATH, context.max_chunk_bytes, _post_chunk);
    add("GET", CHUNK_PATH, 0, _get_chunk);
    add("DELETE", CHUNK_PATH, 0, _delete_chunk);
}

}  // namespace velorin::relay
