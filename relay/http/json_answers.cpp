// SPDX-License-Identifier: Apache-2.0
#include "relay/http/json_answers.hpp"

#include <memory>
#include <string>

namespace velorin::relay {
namespace {

// Fills a Response with JSON: error_response() picks a fixed text for the status, answer_error()
// wraps a text in an object, and answer_json() serialises it. A status without a case here, such
// as 500, still gets a generic text.
const char* _status_text(int status) {
    switch (status) {
        case 400:
            return "bad request";
        case 401:
            return "access denied";
        case 404:
            return "not found";
        case 405:
            return "method not allowed";
        case 408:
            return "request timed out";
        case 413:
            return "request body too large";
        case 414:
            return "request URI too long";
        case 429:
            return "too many requests";
        case 431:
            return "request header fields too large";
        case 501:
            return "transfer encoding not supported";
        case 503:
            return "relay busy";
        case 507:
            return "relay storage full";
        default:
            return "request failed";
    }
}

}  // namespace

void answer_json(http::Response& response, int status, const nlohmann::ordered_json& body) {
    response.status = status;
    response.content_type = "application/json";
    response.body = std::make_shared<const std::string>(body.dump(-1, ' ', true));
}

void answer_error(http::Response& response, int status, std::string_view error) {
    // The ordered type keeps insertion order, so "ok" comes before "error" in the output.
    nlohmann::ordered_json body;
    body["ok"] = false;
    body["error"] = std::string(error);
    answer_json(response, status, body);
}

http::Response error_response(int status) {
    http::Response response;
    answer_error(response, status, _status_text(status));
    return response;
}

}  // namespace velorin::relay
