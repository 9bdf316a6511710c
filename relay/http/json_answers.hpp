// SPDX-License-Identifier: Apache-2.0
#pragma once

// JSON answers shared by every route: success bodies and {"ok": false, "error": "..."}.

#include <nlohmann/json.hpp>
#include <string_view>

#include "relay/http/message.hpp"

namespace velorin::relay {

void answer_json(http::Response& response, int status, const nlohmann::ordered_json& body);
void answer_error(http::Response& response, int status, std::string_view error);

// The JSON error answer the front gives on its own (unknown paths, bodies over a bound, ...),
// with a fixed text for the status.
http::Response error_response(int status);

}  // namespace velorin::relay
