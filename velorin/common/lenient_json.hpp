// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Readers of outside JSON and text: tolerant conversions that never throw.
namespace velorin {

// `text` without surrounding ASCII white space (spaces, tabs, line breaks).
std::string trim_ascii_blanks(std::string_view text);

// Whole numbers unchanged, fractions truncated toward zero, booleans as 1/0, a text only when it
// is a whole decimal numeral with optional sign and ASCII blanks around it; otherwise `fallback`.
std::int64_t safe_int(const nlohmann::json& value, std::int64_t fallback = 0);

// No value for a missing member (nullptr), null or empty text; otherwise safe_int without
// fallback.
std::optional<std::int64_t> optional_int(const nlohmann::json* value);

// Missing (nullptr), null, false, 0, "", [] and {} are empty-like.
bool is_empty_like(const nlohmann::json* value);

// null gives "", a text itself, booleans "true"/"false", numbers and containers their compact JSON.
std::string json_as_text(const nlohmann::json& value);

// The member `key` of `object`, or nullptr when `object` is not an object or lacks it.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key);

// json_as_text of the member, "" when it is missing.
std::string member_text(const nlohmann::json& object, std::string_view key);

// The member when it is not empty-like, else `fallback` (as text).
std::string member_text_or(const nlohmann::json& object, std::string_view key,
                           std::string_view fallback);

}  // namespace velorin
