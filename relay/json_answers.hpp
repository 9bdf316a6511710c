#pragma once

// JSON answers shared by every route: success bodies and {"ok": false, "error": "..."}.

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string_view>

namespace velorin::relay {

void answer_json(httplib::Response& response, int status, const nlohmann::ordered_json& body);
void answer_error(httplib::Response& response, int status, std::string_view error);

// For answers the routes did not write themselves (unknown paths, bodies over the size limit):
// gives every error status without a body the JSON error form.
void fill_empty_error(httplib::Response& response);

}  // namespace velorin::relay
