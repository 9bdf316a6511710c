// SPDX-License-Identifier: Apache-2.0
#include "client_gui/logic/formatting.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <optional>

#include "velorin/common/lenient_json.hpp"

namespace velorin {
namespace {

// Converts numbers and loosely typed JSON values into short English texts for sizes, rates,
// progress and times. JSON input first goes through the lenient integer readers, and a value
// without a usable number ends as an empty text or "Never" instead of an error. Speeds reuse the
// byte formatter, and the clock-like texts share the zero padding done here. The contact time is
// the one text that depends on the system's time zone, and on the current time when no `now` is
// given.
std::string _two_digits(std::int64_t value) {
    std::string text = std::to_string(value);
    return text.size() < 2 ? "0" + text : text;
}

std::optional<std::tm> _local_time(std::int64_t unix_seconds) {
    const auto moment = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
#ifdef _WIN32
    // The Windows function takes the result first and returns an error number; the POSIX one below
    // takes the time first and returns a null pointer on failure.
    if (localtime_s(&parts, &moment) != 0)
        return std::nullopt;
#else
    if (localtime_r(&moment, &parts) == nullptr)
        return std::nullopt;
#endif
    return parts;
}

// printf's "%.*f" in the C locale, whatever locale the program runs in.
std::string _fixed(double value, int decimals) {
    std::array<char, 400> buffer{};  // room for every finite double in positional notation
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed, decimals);
    return std::string(buffer.data(), result.ptr);
}

}  // namespace

std::string format_bytes(double size) {
    static constexpr std::array<const char*, 5> UNITS = {"B", "KB", "MB", "GB", "TB"};
    double value = size;
    for (std::size_t unit = 0;; ++unit) {
        // The last unit ends the loop whatever the size, which keeps the index inside UNITS. The
        // choice is made before rounding, so 1048575 bytes stay in KB and show as "1024.0 KB".
        if (value < 1024 || unit + 1 == UNITS.size()) {
            if (unit == 0)
                return _fixed(std::trunc(value) + 0.0, 0) + " B";  // + 0.0 turns -0 into 0
            return _fixed(value, 1) + " " + UNITS[unit];
        }
        value /= 1024;
    }
}

std::string format_percent(const nlohmann::json& value) {
    const std::optional<std::int64_t> percent = optional_int(&value);
    if (!percent)
        return {};
    // Clamping keeps odd input displayable: 250 gives "100%" and -5 gives "0%".
    return std::to_string(std::clamp<std::int64_t>(*percent, 0, 100)) + "%";
}

std::string format_speed(const nlohmann::json& value) {
    const std::int64_t rate = safe_int(value, 0);
    if (rate <= 0)
        return {};
    return format_bytes(static_cast<double>(rate)) + "/s";
}

std::string format_eta(const nlohmann::json& value) {
    const std::int64_t seconds = safe_int(value, 0);
    if (seconds <= 0)
        return {};
    const std::int64_t hours = seconds / 3600;
    // For 3725 seconds this gives 1 hour, 125 / 60 = 2 minutes and 5 seconds, shown as "1:02:05".
    // Below an hour the minutes stay unpadded, so 125 seconds read "2:05".
    const std::int64_t minutes = seconds % 3600 / 60;
    const std::string rest = _two_digits(seconds % 60);
    if (hours > 0)
        return std::to_string(hours) + ":" + _two_digits(minutes) + ":" + rest;
    return std::to_string(minutes) + ":" + rest;
}

std::string format_contact_time(const nlohmann::json& value) {
    return format_contact_time(value, static_cast<std::int64_t>(std::time(nullptr)));
}

std::string format_contact_time(const nlohmann::json& value, std::int64_t now) {
    static constexpr std::array<const char*, 12> MONTHS = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::int64_t then = safe_int(value, 0);
    if (then <= 0)
        return "Never";
    // `then` is positive, so the difference cannot overflow for any realistic `now`.
    const std::int64_t elapsed = std::max<std::int64_t>(0, now - then);
    if (elapsed < 60)
        return "Now";
    // Each step divides whole numbers and so rounds down: 3599 seconds are "59m ago" and 7199 are
    // "1h ago". The tests must run from the shortest span to the longest.
    if (elapsed < 3600)
        return std::to_string(elapsed / 60) + "m ago";
    if (elapsed < 86400)
        return std::to_string(elapsed / 3600) + "h ago";
    if (elapsed < 604800)
        return std::to_string(elapsed / 86400) + "d ago";
    const std::optional<std::tm> date = _local_time(then);
    if (!date)
        return "Never";
    // tm_mon counts from 0 for January, so it indexes MONTHS directly.
    return std::string(MONTHS[static_cast<std::size_t>(date->tm_mon)]) + " " +
           _two_digits(date->tm_mday);
}

std::string format_clock_time(int hour, int minute) {
    // Hours 0 and 12 both leave remainder 0 and must show as 12, while 13 becomes 1. AM or PM is
    // chosen from the original hour.
    const int twelve = hour % 12 == 0 ? 12 : hour % 12;
    return std::to_string(twelve) + ":" + _two_digits(minute) + (hour < 12 ? " AM" : " PM");
}

}  // namespace velorin
