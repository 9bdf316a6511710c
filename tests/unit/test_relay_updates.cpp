// SPDX-License-Identifier: Apache-2.0
// The rules that pick the published update: version order and update file names.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "relay/updates.hpp"

namespace velorin::relay {
namespace {

// Parts compare as numbers, so 10 comes after 9 and "1.02" equals "1.2". A missing part counts as
// zero, and whatever follows the dotted numbers is ignored: "1.2-beta" equals "1.2". Parts may
// have more digits than a 64-bit integer holds, so they must not be converted to one.
TEST(RelayUpdates, VersionsCompareByTheirDottedNumbers) {
    const struct {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"0.2.10", "0.2.9", 1}, {"0.10", "0.9.99", 1},
        {"1.2", "1.2.0", 0},    {"1.02", "1.2", 0},
        {"1.2.1", "1.2", 1},    {"0.3.0", "", 1},
        {"2", "10", -1},        {"99999999999999999999999.1", "99999999999999999999998.9", 1},
        {"1.2", "1.2-beta", 0}, {"1.3", "1.2/../../x", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // Swapping the sides must flip the sign exactly, which a sort by this order relies on.
        EXPECT_EQ(compare_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

// After the prefix come numbers separated by single dots, then at most one extension.
// "VelorinClient-1.2.exe.part" has two, so a file still being copied under such a name is not
// published.
TEST(RelayUpdates, OnlyThePublishedFileFormNamesAVersion) {
    const struct {
        const char* name;
        std::optional<std::string> version;
    } cases[] = {
        {"VelorinClient-0.3.0.exe", "0.3.0"},      {"VelorinClient-12", "12"},
        {"VelorinClient-1.2.AppImage", "1.2"},     {"VelorinClient-1.2.exe.part", std::nullopt},
        {"VelorinClient-1..2.exe", std::nullopt},  {"VelorinClient-1.2..exe", std::nullopt},
        {"VelorinClient-.exe", std::nullopt},      {"VelorinClient-1.2.", std::nullopt},
        {"VelorinClient-1.2x", std::nullopt},      {"VelorinClient-1.2-beta.exe", std::nullopt},
        {"velorinclient-1.2.exe", std::nullopt},   {".VelorinClient-1.2.exe", std::nullopt},
        {"VelorinClient-1.2.e x e", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_file_version(c.name), c.version) << c.name;
    }
    for (const char* good : {"windows", "linux", "mac-arm64", "x_1"}) {
        EXPECT_TRUE(is_platform_name(good)) << good;
    }
    // The whole text must match: even a line break at the end is refused.
    for (const char* bad : {"", "..", "Windows", "a/b", "win dows", "a\\b", "windows\n"}) {
        EXPECT_FALSE(is_platform_name(bad)) << bad;
    }
}

}  // namespace
}  // namespace velorin::relay
