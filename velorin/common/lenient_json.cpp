// SPDX-License-Identifier: Apache-2.0
#include "velorin/common/lenient_json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "velorin/common/encoding.hpp"

namespace velorin {
namespace {

// Reads loosely typed JSON values as integers, flags or text. The two public integer readers both
// rest on _to_int, which passes strings on to _parse_numeral; they differ in whether a failed
// conversion becomes a fallback or no value. The text readers look a member up with json_member,
// whose nullptr for a missing member is_empty_like accepts, and then convert it with json_as_text.
// The functions share no changing state, so they can be called in any order.
constexpr std::string_view ASCII_BLANKS = " \t\n\v\f\r";

// The result points into the caller's buffer and must not outlive it.
std::string_view _trim_ascii(std::string_view text) {
    const std::size_t first = text.find_first_not_of(ASCII_BLANKS);
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(ASCII_BLANKS);
    return text.substr(first, last - first + 1);
}

// A whole decimal numeral with an optional sign; nothing else (no "_", no fraction, no exponent).
std::optional<std::int64_t> _parse_numeral(std::string_view text) {
    text = _trim_ascii(text);
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        digits.remove_prefix(1);
    }
    // A lone "+" or "-" ends here, since nothing is left once the sign is removed.
    if (digits.empty())
        return std::nullopt;
    // Checking each character also stops a second sign: "+-5" leaves "-5" here, which from_chars
    // alone would accept.
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // from_chars takes a leading "-" but not "+".
    const std::string_view numeral = text.front() == '+' ? digits : text;
    std::int64_t result = 0;
    const auto [end, error] =
        std::from_chars(numeral.data(), numeral.data() + numeral.size(), result);
    // A numeral beyond 64 bits gives no value rather than a clamped one: "9223372036854775808"
    // fails, while "-9223372036854775808" still fits.
    if (error != std::errc() || end != numeral.data() + numeral.size())
        return std::nullopt;
    return result;
}

std::optional<std::int64_t> _to_int(const nlohmann::json& value) {
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    // is_number_integer() is also true for unsigned values, so they are excluded here and go
    // through the range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_float()) {
        const double truncated = std::trunc(value.get<double>());
        // 2^63 is exactly representable; every double below it and from -2^63 up fits.
        constexpr double LIMIT = 9223372036854775808.0;
        // Converting an out-of-range double to an integer is undefined behaviour, so the range is
        // tested first. -2.9 has already become -2 and passes; 1e19 and the infinities give no
        // value.
        if (!(truncated >= -LIMIT && truncated < LIMIT))
            return std::nullopt;  // NaN too
        return static_cast<std::int64_t>(truncated);
    }
    if (value.is_string())
        return _parse_numeral(value.get_ref<const std::string&>());
    return std::nullopt;
}

}  // namespace

std::string trim_ascii_blanks(std::string_view text) {
    return std::string(_trim_ascii(text));
}

std::int64_t safe_int(const nlohmann::json& value, std::int64_t fallback) {
    return _to_int(value).value_or(fallback);
}

std::optional<std::int64_t> optional_int(const nlohmann::json* value) {
    // nullptr has to be ruled out before anything dereferences the pointer.
    if (value == nullptr || value->is_null())
        return std::nullopt;
    if (value->is_string() && value->get_ref<const std::string&>().empty())
        return std::nullopt;
    return _to_int(*value);
}

// Judges the value by its JSON type without converting it, so the texts "0" and " " are not
// empty-like although the number 0 is.
bool is_empty_like(const nlohmann::json* value) {
    if (value == nullptr)
        return true;
    switch (value->type()) {
        case nlohmann::json::value_t::null:
            return true;
        case nlohmann::json::value_t::boolean:
            return !value->get<bool>();
        case nlohmann::json::value_t::number_integer:
            return value->get<std::int64_t>() == 0;
        case nlohmann::json::value_t::number_unsigned:
            return value->get<std::uint64_t>() == 0;
        case nlohmann::json::value_t::number_float:
            return value->get<double>() == 0.0;
        case nlohmann::json::value_t::string:
            return value->get_ref<const std::string&>().empty();
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object:
            return value->empty();
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
            return false;
    }
    return false;
}

std::string json_as_text(const nlohmann::json& value) {
    if (value.is_null())
        return {};
    if (value.is_string())
        return value.get<std::string>();
    return compact_json(value);
}

// The pointer refers into `object`, so it is valid only while that object lives and the member
// stays in place.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

std::string member_text(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* member = json_member(object, key);
    return member == nullptr ? std::string() : json_as_text(*member);
}

// Unlike member_text, this replaces a present 0 or false with `fallback`, where member_text would
// give "0" or "false".
std::string member_text_or(const nlohmann::json& object, std::string_view key,
                           std::string_view fallback) {
    const nlohmann::json* member = json_member(object, key);
    return is_empty_like(member) ? std::string(fallback) : json_as_text(*member);
}

}  // namespace velorin
