// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "client_gui/logic/formatting.hpp"
#include "support/scoped_env.hpp"

namespace velorin {
namespace {

using nlohmann::json;

// Pins the exact strings shown for sizes, percentages, speeds, remaining times, contact times and
// clock times. Most tests walk a table of input and expected text and add the input to the failure
// message, so the failing row can be told apart. Several helpers take JSON values, so their tables
// mix numbers, numeric text, null and wrong types. Only the contact time tests need a fixture,
// because dates depend on the time zone of the whole process.
constexpr double KIB = 1024.0;
constexpr double MIB = KIB * 1024;
constexpr double TIB = MIB * 1024 * 1024;

TEST(FormatBytes, UnitsAndRounding) {
    // Bytes lose their fraction (10.7 gives 10 B) and negative sizes stay in bytes. TB is the
    // largest unit, so 2048 TB is not converted further.
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1280, "1.2 KB"},  // 1.25 exactly: printf rounds the tie to even
        {1536, "1.5 KB"},
        {1331, "1.3 KB"},
        {MIB - 1, "1024.0 KB"},  // below 1024 KiB before rounding
        {MIB, "1.0 MB"},
        {2.5 * MIB * 1024, "2.5 GB"},
        {TIB, "1.0 TB"},
        {2048 * TIB, "2048.0 TB"},
        {-5, "-5 B"},
        {10.7, "10 B"},
    };
    for (const auto& [size, text] : cases)
        EXPECT_EQ(format_bytes(size), text) << size;
}

TEST(FormatPercent, WholeClampedOrEmpty) {
    // Fractions are cut, not rounded, so 99.9 does not show as complete. Text must hold a whole
    // number: " 7 " is read, "50.5" is not.
    const std::vector<std::pair<json, std::string>> cases = {
        {0, "0%"},  {42, "42%"},   {99.9, "99%"}, {150, "100%"},
        {-5, "0%"}, {" 7 ", "7%"}, {true, "1%"},  {nullptr, ""},
        {"", ""},   {"half", ""},  {"50.5", ""},  {json::array(), ""},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(format_percent(value), text) << value.dump();
}

TEST(FormatSpeed, EmptyWhenNothingMoves) {
    const std::vector<std::pair<json, std::string>> cases = {
        {0, ""},
        {-1, ""},
        {nullptr, ""},
        {"fast", ""},
        {512, "512 B/s"},
        {2 * MIB, "2.0 MB/s"},
        {"1536", "1.5 KB/s"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(format_speed(value), text) << value.dump();
}

TEST(FormatEta, MinutesOrHours) {
    // Hours do not roll over into days: 90061 = 25 * 3600 + 61, hence 25:01:01.
    const std::vector<std::pair<json, std::string>> cases = {
        {5, "0:05"}, {65, "1:05"}, {3599, "59:59"}, {3600, "1:00:00"}, {90061, "25:01:01"},
        {0, ""},     {-3, ""},     {nullptr, ""},   {"x", ""},         {59.9, "0:59"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(format_eta(value), text) << value.dump();
}

class ContactTime : public ::testing::Test {
  protected:
    // Dates are shown in local time; a fixed zone makes them predictable.
    void SetUp() override {
        // The variable must be set before tzset(), which is what makes the C library read TZ
        // again.
        tz_.emplace("TZ", "UTC");
        ::tzset();
    }
    void TearDown() override {
        // The guard goes first, so that tzset() reads the environment as it is without it.
        tz_.reset();
        ::tzset();
    }

    static constexpr std::int64_t NOW = 1767225600;  // 2026-01-01 00:00:00 UTC

  private:
    // Optional, so that the guard can end inside TearDown, before tzset(), and not later with the
    // fixture.
    std::optional<testing::ScopedEnv> tz_;
};

TEST_F(ContactTime, ElapsedSteps) {
    // Each step cuts down: 90 minutes is 1h, and 604799, one second short of seven days, is still
    // 6d.
    const std::vector<std::pair<std::int64_t, std::string>> ago = {
        {0, "Now"},         {30, "Now"},
        {59, "Now"},        {60, "1m ago"},
        {3599, "59m ago"},  {90 * 60, "1h ago"},
        {3600, "1h ago"},   {86399, "23h ago"},
        {86400, "1d ago"},  {3 * 86400, "3d ago"},
        {604799, "6d ago"}, {-500, "Now"},  // a time in the future
    };
    for (const auto& [elapsed, text] : ago)
        EXPECT_EQ(format_contact_time(json(NOW - elapsed), NOW), text) << elapsed;
}

TEST_F(ContactTime, OldTimesShowTheDate) {
    // Exactly seven days is the first age shown as a date: January 1 less 7 days is December 25.
    EXPECT_EQ(format_contact_time(json(NOW - 604800), NOW), "Dec 25");
    EXPECT_EQ(format_contact_time(json(1741132800), NOW), "Mar 05");  // 2025-03-05
    EXPECT_EQ(format_contact_time(json(NOW - 10 * 86400), NOW), "Dec 22");
    EXPECT_EQ(format_contact_time(json("1741132800"), NOW), "Mar 05");
}

TEST_F(ContactTime, NeverForMissingOrNonPositive) {
    for (const json& value : {json(0), json(-1), json(nullptr), json(""), json("soon")})
        EXPECT_EQ(format_contact_time(value, NOW), "Never") << value.dump();
}

TEST(ClockTime, TwelveHourClock) {
    // Hours 0 and 12 both show as 12, and later hours lose 12, so 13 becomes 1.
    EXPECT_EQ(format_clock_time(9, 5), "9:05 AM");
    EXPECT_EQ(format_clock_time(12, 30), "12:30 PM");
    EXPECT_EQ(format_clock_time(0, 10), "12:10 AM");
    EXPECT_EQ(format_clock_time(23, 59), "11:59 PM");
    EXPECT_EQ(format_clock_time(13, 0), "1:00 PM");
}

}  // namespace
}  // namespace velorin
