/*
 * Turns each relay operation into one HTTP exchange and each failure handled here into a
 * RelayError. Operations that expect JSON go through _json_request, while chunk uploads and
 * downloads go through _bytes_request. Both build their headers, add the credentials and end in
 * _request, which joins the path to the base URL, applies the time-out and size cap, and lets only
 * a 2xx body through. The settings are fixed by the constructor and only read afterwards, so calls
 * share no changing state.
 */
#include "velorin/relay_client.hpp"

#include <string_view>
#include <utility>

#include "velorin/errors.hpp"
#include "velorin/http.hpp"
#include "velorin/values.hpp"

namespace velorin {
namespace {

// Paths appended later begin with "/", so "host/relay//" is cut to "host/relay" to keep a single
// slash at the join. A text of slashes alone becomes empty.
std::string _without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') {
        url.remove_suffix(1);
    }
    return std::string(url);
}

// Upload, download and delete share this path, so the HTTP method alone tells them apart: "s1",
// "f2" and 3 give "/v1/sessions/s1/files/f2/chunks/3".
std::string _chunk_path(const std::string& session_id, const std::string& file_id,
                        std::int64_t index) {
    return "/v1/sessions/" + session_id + "/files/" + file_id + "/chunks/" + std::to_string(index);
}

// The range is half open: 204 passes, while 199 and 300 count as errors.
bool _is_success(long status) {
    return status >= 200 && status < 300;
}

}  // namespace

RelayClient::RelayClient(std::string_view base_url, double timeout, std::string_view access_key,
                         std::string_view relay_token)
    : base_url_(_without_trailing_slashes(base_url)),
      timeout_(timeout),
      access_key_(trim_text(access_key)),
      relay_token_(trim_text(relay_token)) {}

nlohmann::json RelayClient::health() const {
    return _json_request("GET", "/health", nullptr);
}

nlohmann::json RelayClient::post_message(const std::string& session_id,
                                         const nlohmann::ordered_json& message) const {
    return _json_request("POST", "/v1/sessions/" + session_id + "/messages", &message);
}

nlohmann::json RelayClient::get_messages(const std::string& session_id, std::int64_t after,
                                         const std::string& exclude) const {
    std::string path = "/v1/sessions/" + session_id + "/messages?after=" + std::to_string(after);
    // An empty exclude leaves the parameter out altogether. Otherwise it is encoded, so that a
    // character such as "&" stays part of the value and cannot begin another parameter.
    if (!exclude.empty()) {
        path += "&exclude=" + form_url_encode(exclude);
    }
    nlohmann::json answer = _json_request("GET", path, nullptr);
    if (!answer.is_object()) {
        throw RelayError("Relay returned an invalid messages response.");
    }
    const auto found = answer.find("messages");
    // A missing member means no messages, but one of another type, null included, is an error.
    if (found == answer.end()) {
        return nlohmann::json::array();
    }
    if (!found->is_array()) {
        throw RelayError("Relay returned an invalid messages response.");
    }
    // The array belongs to the local answer, so it is moved out; returning *found directly would
    // copy all the messages.
    return std::move(*found);
}

void RelayClient::upload_chunk(const std::string& session_id, const std::string& file_id,
                               std::int64_t index, ByteView encrypted_chunk) const {
    // The answer is not read for meaning, only kept small.
    _bytes_request("POST", _chunk_path(session_id, file_id, index), encrypted_chunk,
                   "application/octet-stream", {}, MAX_JSON_RESPONSE_BYTES);
}

Bytes RelayClient::download_chunk(const std::string& session_id, const std::string& file_id,
                                  std::int64_t index, bool retain_until_ack) const {
    HttpHeaders extra;
    if (retain_until_ack) {
        extra.emplace_back(RETAIN_CHUNK_HEADER, "1");
    }
    return _bytes_request("GET", _chunk_path(session_id, file_id, index), {}, "", extra,
                          MAX_CHUNK_RESPONSE_BYTES);
}

void RelayClient::delete_chunk(const std::string& session_id, const std::string& file_id,
                               std::int64_t index) const {
    // A success answer must parse as JSON here as well, although the parsed value is then dropped.
    _json_request("DELETE", _chunk_path(session_id, file_id, index), nullptr);
}

nlohmann::json RelayClient::_json_request(const std::string& method, const std::string& path,
                                          const nlohmann::ordered_json* payload) const {
    HttpHeaders headers{{"Accept", "application/json"}, {"User-Agent", std::string(USER_AGENT)}};
    _add_access_key(headers);
    // Declared outside the branch because the request takes a view of these bytes, which must stay
    // alive until _request returns. Without a payload the body is empty and no Content-Type is
    // sent.
    std::string body;
    if (payload != nullptr) {
        body = ascii_json(*payload, true);
        headers.emplace_back("Content-Type", "application/json");
    }
    const Bytes answer = _request(method, path, as_bytes(body), headers, MAX_JSON_RESPONSE_BYTES);
    nlohmann::json parsed = parse_outside_json(as_text(answer));
    // A failed parse shows up as a discarded value, which differs from a valid JSON null; that one
    // is returned to the caller.
    if (parsed.is_discarded()) {
        throw RelayError("Relay returned invalid JSON.");
    }
    return parsed;
}

Bytes RelayClient::_bytes_request(const std::string& method, const std::string& path,
                                  ByteView payload, const std::string& content_type,
                                  const HttpHeaders& extra_headers,
                                  std::size_t max_response_bytes) const {
    HttpHeaders headers{{"User-Agent", std::string(USER_AGENT)}};
    _add_access_key(headers);
    headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
    // Downloads pass an empty type because they send no body to describe.
    if (!content_type.empty()) {
        headers.emplace_back("Content-Type", content_type);
    }
    return _request(method, path, payload, headers, max_response_bytes);
}

// The two credentials are independent: either, both or neither may be sent. The constructor has
// trimmed them, so one made of blanks alone adds no header.
void RelayClient::_add_access_key(HttpHeaders& headers) const {
    if (!access_key_.empty()) {
        headers.emplace_back("X-Velorin-Relay-Key", access_key_);
    }
    if (!relay_token_.empty()) {
        headers.emplace_back("X-Velorin-Relay-Token", relay_token_);
    }
}

Bytes RelayClient::_request(const std::string& method, const std::string& path, ByteView body,
                            const HttpHeaders& headers, std::size_t max_response_bytes) const {
    HttpRequest request;
    request.method = method;
    request.url = base_url_ + path;
    request.headers = headers;
    request.body = body;
    request.timeout_seconds = timeout_;
    request.max_response_bytes = max_response_bytes;
    HttpResponse response;
    try {
        response = http_request(request);
    } catch (const HttpResponseTooLarge&) {
        throw RelayError("Relay returned a response larger than " +
                         std::to_string(max_response_bytes) + " bytes.");
    } catch (const HttpError& error) {
        throw RelayError("Could not reach relay at " + base_url_ + ": " + error.what());
    }
    // An error status still arrives as a normal response, so it is tested here. The body becomes
    // part of the message, with invalid UTF-8 replaced first: a 404 with body "gone" reads "Relay
    // error 404: gone".
    if (!_is_success(response.status)) {
        throw RelayError("Relay error " + std::to_string(response.status) + ": " +
                         utf8_replace_invalid(as_text(response.body)));
    }
    return std::move(response.body);
}

}  // namespace velorin
