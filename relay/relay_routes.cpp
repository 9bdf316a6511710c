#include "relay/relay_routes.hpp"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "relay/json_answers.hpp"
#include "relay/validation.hpp"
#include "velorin/version.hpp"

namespace velorin::relay {
namespace {

using nlohmann::ordered_json;

constexpr const char* _MESSAGES_PATH = R"(/v1/sessions/([^/]+)/messages)";
constexpr const char* _CHUNK_PATH = R"(/v1/sessions/([^/]+)/files/([^/]+)/chunks/([^/]+))";
// Messages are small envelopes; deeper nesting only serves to exhaust the stack of a reader.
constexpr int _MAX_MESSAGE_DEPTH = 64;

std::optional<std::string> _header(const httplib::Request& request, const char* name) {
    if (!request.has_header(name)) {
        return std::nullopt;
    }
    return request.get_header_value(name);
}

// True when an injected fault has answered the request.
bool _apply_fault(RelayContext& context, const httplib::Request& request,
                  httplib::Response& response) {
    const auto rule = context.faults.take(request.method, request.path);
    if (!rule) {
        return false;
    }
    if (rule->delay.count() > 0) {
        std::this_thread::sleep_for(rule->delay);
    }
    if (rule->status == 0) {
        return false;
    }
    answer_error(response, rule->status, "injected fault");
    return true;
}

// Answers 400 and gives false when the session ID in the path is malformed.
bool _check_session_id(const std::string& session_id, httplib::Response& response) {
    if (!is_session_id(session_id)) {
        answer_error(response, 400, "invalid session ID");
        return false;
    }
    return true;
}

bool _authorise(RelayContext& context, const httplib::Request& request, httplib::Response& response,
                const std::string& session_id) {
    if (context.access.allows(_header(request, RELAY_KEY_HEADER),
                              _header(request, RELAY_TOKEN_HEADER), session_id)) {
        return true;
    }
    answer_error(response, 401, "relay access denied");
    return false;
}

std::optional<ChunkKey> _chunk_key(const httplib::Request& request, httplib::Response& response) {
    const std::string session_id = request.matches[1].str();
    const std::string file_id = request.matches[2].str();
    if (!_check_session_id(session_id, response)) {
        return std::nullopt;
    }
    if (!is_file_id(file_id)) {
        answer_error(response, 400, "invalid file ID");
        return std::nullopt;
    }
    const auto index = parse_chunk_index(request.matches[3].str());
    if (!index) {
        answer_error(response, 400, "invalid chunk index");
        return std::nullopt;
    }
    return ChunkKey{session_id, file_id, *index};
}

// The chunk a request names, once no injected fault has answered it and its sender may use that
// session; none when an answer is already given.
std::optional<ChunkKey> _allowed_chunk_key(RelayContext& context, const httplib::Request& request,
                                           httplib::Response& response) {
    if (_apply_fault(context, request, response)) {
        return std::nullopt;
    }
    auto key = _chunk_key(request, response);
    if (!key || !_authorise(context, request, response, key->session_id)) {
        return std::nullopt;
    }
    return key;
}

double _relay_time(const RelayContext& context) {
    const std::chrono::duration<double> now = std::chrono::system_clock::now().time_since_epoch();
    return now.count() + context.hooks.clock_offset_seconds.load();
}

std::string _render(const StoredMessage& message) {
    std::string text;
    text.reserve(message.members.size() + 64);
    text += '{';
    text += message.members;
    if (!message.members.empty()) {
        text += ',';
    }
    text += "\"seq\":";
    text += std::to_string(message.seq);
    text += ",\"received_at\":";
    text += ordered_json(message.received_at).dump();
    text += '}';
    return text;
}

void _health(RelayContext& context, const httplib::Request& request, httplib::Response& response) {
    if (_apply_fault(context, request, response)) {
        return;
    }
    answer_json(response, 200,
                {{"ok", true}, {"service", "velorin-relay"}, {"version", APP_VERSION}});
}

void _post_message(RelayContext& context, const httplib::Request& request,
                   httplib::Response& response) {
    const std::string session_id = request.matches[1].str();
    if (_apply_fault(context, request, response) || !_check_session_id(session_id, response) ||
        !_authorise(context, request, response, session_id)) {
        return;
    }
    if (request.body.size() > context.max_message_bytes) {
        answer_error(response, 413, "message too large");
        return;
    }
    bool too_deep = false;
    ordered_json message = ordered_json::parse(
        request.body,
        [&too_deep](int depth, ordered_json::parse_event_t, ordered_json&) {
            too_deep = too_deep || depth > _MAX_MESSAGE_DEPTH;
            return !too_deep;
        },
        false);
    if (too_deep) {
        answer_error(response, 400, "message nests too deeply");
        return;
    }
    if (message.is_discarded() || !message.is_object()) {
        answer_error(response, 400, "message must be a JSON object");
        return;
    }
    std::string sender;
    if (const auto it = message.find("sender"); it != message.end() && it->is_string()) {
        sender = it->get<std::string>();
    }
    // The relay's own members replace any that a client made up.
    message.erase("seq");
    message.erase("received_at");
    std::string members = message.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    members = members.substr(1, members.size() - 2);

    const double received_at = _relay_time(context);
    const AppendOutcome outcome = context.storage.append_message(session_id, std::move(sender),
                                                                 std::move(members), received_at);
    if (outcome.result != StoreResult::stored) {
        answer_error(response, 429, "mailbox full");
        return;
    }
    ordered_json body;
    body["ok"] = true;
    body["seq"] = outcome.seq;
    body["received_at"] = received_at;
    answer_json(response, 200, body);
}

void _get_messages(RelayContext& context, const httplib::Request& request,
                   httplib::Response& response) {
    const std::string session_id = request.matches[1].str();
    if (_apply_fault(context, request, response) || !_check_session_id(session_id, response) ||
        !_authorise(context, request, response, session_id)) {
        return;
    }
    std::uint64_t after = 0;
    if (request.has_param("after")) {
        const auto parsed = parse_whole_number(request.get_param_value("after"));
        if (!parsed) {
            answer_error(response, 400, "after must be a whole number");
            return;
        }
        after = *parsed;
    }
    const std::string exclude =
        context.hooks.ignore_exclude.load() ? std::string() : request.get_param_value("exclude");

    const auto messages = context.storage.messages_after(session_id, after, exclude);
    std::string body = "{\"messages\":[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) {
            body += ',';
        }
        body += _render(*messages[i]);
    }
    body += "]}";
    response.status = 200;
    response.set_content(std::move(body), "application/json");
}

void _post_chunk(RelayContext& context, const httplib::Request& request,
                 httplib::Response& response, const httplib::ContentReader& reader) {
    // The body is read whatever the answer, so that the connection stays usable.
    auto data = std::make_shared<std::string>();
    if (const auto length = parse_whole_number(request.get_header_value("Content-Length"))) {
        if (*length > context.max_chunk_bytes) {
            // Read and dropped, so that a client that sends before it reads still gets the
            // answer and the connection stays in step.
            reader([](const char*, std::size_t) { return true; });
            answer_error(response, 413, "chunk too large");
            return;
        }
        data->reserve(*length);
    }
    bool too_large = false;
    const bool complete = reader([&](const char* bytes, std::size_t size) {
        if (data->size() + size > context.max_chunk_bytes) {
            too_large = true;
            return false;
        }
        data->append(bytes, size);
        return true;
    });
    if (too_large) {
        response.set_header("Connection", "close");
        answer_error(response, 413, "chunk too large");
        return;
    }
    if (!complete) {
        response.set_header("Connection", "close");
        answer_error(response, 400, "incomplete chunk body");
        return;
    }
    const auto key = _allowed_chunk_key(context, request, response);
    if (!key) {
        return;
    }
    const std::size_t size = data->size();
    if (context.storage.put_chunk(*key, std::move(data)) != StoreResult::stored) {
        answer_error(response, 507, "relay storage full");
        return;
    }
    ordered_json body;
    body["ok"] = true;
    body["size"] = size;
    answer_json(response, 200, body);
}

void _get_chunk(RelayContext& context, const httplib::Request& request,
                httplib::Response& response) {
    const auto key = _allowed_chunk_key(context, request, response);
    if (!key) {
        return;
    }
    const bool retain = request.get_header_value(RETAIN_CHUNK_HEADER) == "1";
    const ChunkData data =
        context.storage.get_chunk(*key, !retain || context.hooks.drop_chunk_after_download.load());
    if (!data) {
        answer_error(response, 404, "chunk not found");
        return;
    }
    response.status = 200;
    if (data->empty()) {
        response.set_content("", "application/octet-stream");
        return;
    }
    // Sent straight from the shared buffer: no copy of the chunk per answer.
    response.set_content_provider(
        data->size(), "application/octet-stream",
        [data](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(data->data() + offset, length);
        });
}

void _delete_chunk(RelayContext& context, const httplib::Request& request,
                   httplib::Response& response) {
    const auto key = _allowed_chunk_key(context, request, response);
    if (!key) {
        return;
    }
    // Deleting is idempotent: a chunk the receiver already took is no error for the sender.
    const bool deleted = context.storage.delete_chunk(*key);
    ordered_json body;
    body["ok"] = true;
    body["deleted"] = deleted;
    answer_json(response, 200, body);
}

}  // namespace

void register_relay_routes(httplib::Server& server, RelayContext& context) {
    RelayContext* ctx = &context;
    server.Get("/health", [ctx](const httplib::Request& request, httplib::Response& response) {
        _health(*ctx, request, response);
    });
    server.Post(_MESSAGES_PATH,
                [ctx](const httplib::Request& request, httplib::Response& response) {
                    _post_message(*ctx, request, response);
                });
    server.Get(_MESSAGES_PATH, [ctx](const httplib::Request& request, httplib::Response& response) {
        _get_messages(*ctx, request, response);
    });
    server.Post(_CHUNK_PATH, [ctx](const httplib::Request& request, httplib::Response& response,
                                   const httplib::ContentReader& reader) {
        _post_chunk(*ctx, request, response, reader);
    });
    server.Get(_CHUNK_PATH, [ctx](const httplib::Request& request, httplib::Response& response) {
        _get_chunk(*ctx, request, response);
    });
    server.Delete(_CHUNK_PATH, [ctx](const httplib::Request& request, httplib::Response& response) {
        _delete_chunk(*ctx, request, response);
    });
}

}  // namespace velorin::relay
