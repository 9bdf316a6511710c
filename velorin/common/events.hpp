// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace velorin {

// Where a session's events go. Called from any thread; the payload is a JSON object.
using EventSink = std::function<void(const std::string& type, nlohmann::json payload)>;

}  // namespace velorin
