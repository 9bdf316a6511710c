// SPDX-License-Identifier: Apache-2.0
// Where received files land: names as long as the file system takes, and downloads of the same
// name finishing at once.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "support/transfer_pair.hpp"
#include "velorin/files/safe_filename.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::for_transfer;
using testing::RecordedEvent;
using testing::TransferPair;
namespace fs = std::filesystem;

std::string repeat(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

// 84 CJK characters and ".md": 255 bytes, the longest name the sender's file system takes, 28
// bytes short of room for the partial file's "{name}.{file_id}.part".
TEST(ReceivedNames, LongestCjkNameArrivesUnderItsOwnName) {
    TransferPair pair;
    const std::string name = repeat("\xe6\x97\xa5", 84) + ".md";
    ASSERT_EQ(name.size(), 255u);
    const fs::path source = pair.outbox() / utf8_path(name);
    testing::write_pattern_file(source, 3 * testing::MiB + 17);
    const nlohmann::json offer = pair.send_and_wait_for_offer(source);
    const std::string id = offer.at("file_id").get<std::string>();
    pair.receiver->download_offer(offer, pair.inbox());
    const RecordedEvent outcome = pair.wait_for_download_outcome(id);
    ASSERT_EQ(outcome.type, "received") << outcome.text();
    const fs::path stored = pair.inbox() / utf8_path(name);
    EXPECT_EQ(outcome.payload.at("path"), path_text(stored));
    EXPECT_EQ(outcome.payload.at("filename"), name);
    EXPECT_EQ(testing::file_sha256(stored), testing::file_sha256(source));
    EXPECT_EQ(testing::folder_entries(pair.inbox()), std::vector<std::string>{name});
}

// Legacy offers have every chunk on the relay already, so the downloads run side by side and
// finish within moments of each other: each keeps its own content under its own name.
TEST(ReceivedNames, SameNamedDownloadsFinishingTogetherNeverShareAPath) {
    TransferPair pair(false);
    constexpr int COUNT = 6;
    std::vector<nlohmann::json> offers;
    std::vector<std::string> digests;
    for (int n = 0; n < COUNT; ++n) {
        const fs::path folder = pair.outbox() / std::to_string(n);
        fs::create_directories(folder);
        testing::write_pattern_file(folder / "same.txt", 200000, static_cast<std::uint32_t>(n + 1));
        offers.push_back(pair.send_and_wait_for_offer(folder / "same.txt"));
        digests.push_back(testing::file_sha256(folder / "same.txt"));
    }
    for (const nlohmann::json& offer : offers)
        pair.receiver->download_offer(offer, pair.inbox());

    std::set<std::string> paths;
    for (int n = 0; n < COUNT; ++n) {
        const RecordedEvent outcome = pair.wait_for_download_outcome(
            offers[static_cast<std::size_t>(n)].at("file_id").get<std::string>());
        ASSERT_EQ(outcome.type, "received") << outcome.text();
        const std::string path = outcome.payload.at("path").get<std::string>();
        EXPECT_TRUE(paths.insert(path).second) << path << " reported twice";
        EXPECT_EQ(testing::file_sha256(utf8_path(path)), digests[static_cast<std::size_t>(n)])
            << path;
    }
    EXPECT_EQ(testing::folder_entries(pair.inbox()).size(), static_cast<std::size_t>(COUNT));
}

}  // namespace
}  // namespace velorin
