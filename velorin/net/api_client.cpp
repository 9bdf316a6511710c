// SPDX-License-Identifier: Apache-2.0
#include "velorin/net/api_client.hpp"

#include "velorin/common/lenient_json.hpp"
#include "velorin/net/http.hpp"

namespace velorin {
namespace {

// A moved service or a download served from elsewhere still answers; http_request keeps every
// hop on http or https and never lets one leave https.
constexpr int MAX_REDIRECTS = 5;

// Both request helpers go through here, so what they get back is a 2xx answer; transport failures
// and other statuses have become ApiError by then.
HttpResponse _send(const std::string& base_url, const HttpRequest& request) {
    HttpResponse response;
    try {
        response = http_request(request);
    } catch (const HttpResponseTooLarge&) {
        throw ApiError("The API service sent an answer larger than " +
                       std::to_string(request.max_response_bytes) + " bytes.");
    } catch (const HttpError& error) {
        throw ApiError("Could not reach API service at " + base_url + ": " + error.what());
    }
    // Redirects were already followed inside `http_request`, so this is the status of the final
    // answer. For example, 204 passes, while 304 and 404 throw with the body as part of the
    // message, its invalid UTF-8 replaced.
    if (response.status < 200 || response.status > 299) {
        throw ApiError("API service error " + std::to_string(response.status) + ": " +
                       utf8_replace_invalid(as_text(response.body)));
    }
    return response;
}

}  // namespace

ApiClient::ApiClient(std::string_view base_url, double timeout_seconds)
    : base_url_(base_url), timeout_(timeout_seconds) {
    while (!base_url_.empty() && base_url_.back() == '/')
        base_url_.pop_back();
}

nlohmann::json ApiClient::create_invite(std::string_view session_id) const {
    const nlohmann::ordered_json payload = {{"session_id", session_id}};
    return _request_json("POST", "/v1/invites", &payload);
}

nlohmann::json ApiClient::refresh_contact(std::string_view contact_token) const {
    const nlohmann::ordered_json payload = {{"contact_token", contact_token}};
    return _request_json("POST", "/v1/contacts/refresh", &payload);
}

nlohmann::json ApiClient::check_update(std::string_view platform,
                                       std::string_view current_version) const {
    // The version is encoded, so "1.0+b 2" is sent as "1.0%2Bb+2"; the platform enters the path as
    // it stands and must already fit there.
    return _request_json(
        "GET",
        "/v1/updates/" + std::string(platform) + "?version=" + form_url_encode(current_version),
        nullptr);
}

Bytes ApiClient::download_update(std::string_view platform, std::size_t max_bytes) const {
    return _request_raw("GET", "/v1/updates/" + std::string(platform) + "/download", max_bytes);
}

nlohmann::json ApiClient::_request_json(const std::string& method, const std::string& path,
                                        const nlohmann::ordered_json* payload) const {
    // The request only views these bytes, so this string has to outlive the `_send` call below.
    const std::string body = payload == nullptr ? std::string() : ascii_json(*payload, true);
    HttpRequest request;
    request.method = method;
    request.url = base_url_ + path;
    request.headers = {{"Accept", "application/json"},
                       {"Content-Type", "application/json"},
                       {"User-Agent", std::string(USER_AGENT)}};
    request.body = as_bytes(body);
    request.timeout_seconds = timeout_;
    request.max_redirects = MAX_REDIRECTS;
    const HttpResponse response = _send(base_url_, request);

    const nlohmann::json answer = parse_outside_json(as_text(response.body));
    // A discarded parse result is not an object either, so this test must come before the next one
    // to keep its own message.
    if (answer.is_discarded())
        throw ApiError("The API service returned invalid JSON.");
    if (!answer.is_object())
        throw ApiError("The API service returned an invalid response.");
    // A 2xx status alone is not success: {"ok": false, "error": "expired"} throws ApiError with
    // the text "expired", and an empty error text gets the general message.
    if (is_empty_like(json_member(answer, "ok"))) {
        const std::string error = member_text_or(answer, "error", "");
        throw ApiError(error.empty() ? "The API service request failed." : error);
    }
    return answer;
}

Bytes ApiClient::_request_raw(const std::string& method, const std::string& path,
                              std::size_t max_bytes) const {
    HttpRequest request;
    request.method = method;
    request.url = base_url_ + path;
    request.headers = {{"User-Agent", std::string(USER_AGENT)}};
    request.timeout_seconds = timeout_;
    // Replaces the default limit of 8 MiB, which still applies to JSON answers.
    request.max_response_bytes = max_bytes;
    request.max_redirects = MAX_REDIRECTS;
    // Moves the body out of the temporary response, so a large download is not held in memory
    // twice.
    return std::move(_send(base_url_, request).body);
}

}  // namespace velorin
