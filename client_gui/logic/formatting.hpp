// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// Texts the window shows for sizes, progress, rates, times left and times of day. All of them are
// English and independent of the user's locale.
namespace velorin {

// Bytes in B, KB, MB, GB or TB (steps of 1024): "0 B", "1023 B", "1.0 KB", "1.2 KB" for 1280,
// "2048.0 TB". One decimal, rounded as printf rounds the binary value.
std::string format_bytes(double size);

// A whole per cent (fractions cut toward zero) clamped to 0..100 followed by "%"; "" for a value
// that is null, empty text or does not convert.
std::string format_percent(const nlohmann::json& value);

// format_bytes of the rate followed by "/s"; "" for a rate of 0 or less or one that does not
// convert.
std::string format_speed(const nlohmann::json& value);

// "m:ss", or "h:mm:ss" from an hour on; "" for 0 or less or a value that does not convert.
std::string format_eta(const nlohmann::json& value);

// The "Last" column of the contacts table for a Unix time: "Never" for 0 or less (or a value that
// does not convert), then "Now", "{n}m ago", "{n}h ago", "{n}d ago", and from seven days on the
// local date as "Mar 05". A time in the future is "Now". `now` is the current Unix time.
std::string format_contact_time(const nlohmann::json& value);
std::string format_contact_time(const nlohmann::json& value, std::int64_t now);

// A time of day on a 12-hour clock: "9:05 AM", "12:30 PM", "12:10 AM" (hour 0..23).
std::string format_clock_time(int hour, int minute);

}  // namespace velorin
