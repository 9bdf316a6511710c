/*
 * Writes JSON bodies into httplib responses. Errors written by a route and those filled in
 * afterwards both pass through answer_error() and answer_json(), so clients see one form.
 */
#include "relay/json_answers.hpp"

#include <string>

namespace velorin::relay {
namespace {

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
        case 413:
            return "request body too large";
        case 414:
            return "request URI too long";
        case 429:
            return "too many messages";
        case 507:
            return "relay storage full";
        default:
            return "request failed";
    }
}

}  // namespace

void answer_json(httplib::Response& response, int status, const nlohmann::ordered_json& body) {
    response.status = status;
    // Compact output with non-ASCII characters escaped, so the body is plain ASCII. dump() throws
    // if a string is not valid UTF-8.
    response.set_content(body.dump(-1, ' ', true), "application/json");
}

void answer_error(httplib::Response& response, int status, std::string_view error) {
    // The ordered type keeps insertion order, which puts "ok" ahead of "error".
    nlohmann::ordered_json body;
    body["ok"] = false;
    body["error"] = std::string(error);
    answer_json(response, status, body);
}

void fill_empty_error(httplib::Response& response) {
    // An answer that already has a body or streams its content is left as it is.
    if (response.status >= 400 && response.body.empty() && !response.content_provider_) {
        answer_error(response, response.status, _status_text(response.status));
    }
}

}  // namespace velorin::relay
