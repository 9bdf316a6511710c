// SPDX-License-Identifier: Apache-2.0
// Giving a finished download its final name without ever replacing a file.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "support/temp_dir.hpp"
#include "velorin/files/partial_file.hpp"
#include "velorin/files/safe_filename.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FinalName : public ::testing::Test {
  protected:
    testing::TempDir dir_;
    fs::path partial_ = dir_.path() / "report.pdf.ID.part";
    fs::path wanted_ = dir_.path() / "report.pdf";

    void SetUp() override { write(partial_, "downloaded"); }
};

TEST_F(FinalName, RenameRefusesEveryKindOfTakenName) {
    const std::pair<const char*, std::function<void(const fs::path&)>> takers[] = {
        {"file", [](const fs::path& at) { write(at, "theirs"); }},
        {"folder", [](const fs::path& at) { fs::create_directory(at); }},
        {"dangling link",
         [&](const fs::path& at) { fs::create_symlink(dir_.path() / "none", at); }},
    };
    for (const auto& [what, take] : takers) {
        const fs::path target = dir_.path() / (std::string("taken-") + what);
        take(target);
        EXPECT_FALSE(detail::rename_without_replacing(partial_, target)) << what;
        EXPECT_EQ(read(partial_), "downloaded") << what;
    }
    EXPECT_EQ(read(dir_.path() / "taken-file"), "theirs");
    EXPECT_TRUE(fs::is_empty(dir_.path() / "taken-folder"));

    EXPECT_TRUE(detail::rename_without_replacing(partial_, wanted_));
    EXPECT_EQ(read(wanted_), "downloaded");
    EXPECT_FALSE(fs::exists(partial_));
}

// The name was free when it was chosen, and a file (the user's, or a second download of the same
// name finishing at once) took it before the move.
TEST_F(FinalName, FileThatTookTheChosenNameIsKeptAndTheDownloadGetsTheNextFreeName) {
    write(dir_.path() / "report (1).pdf", "older");
    const fs::path chosen = unique_path(wanted_);
    ASSERT_EQ(chosen, wanted_);
    write(chosen, "appeared meanwhile");

    const fs::path stored = move_to_free_name(partial_, wanted_, chosen);
    EXPECT_EQ(stored, dir_.path() / "report (2).pdf");
    EXPECT_EQ(read(stored), "downloaded");
    EXPECT_EQ(read(wanted_), "appeared meanwhile");
    EXPECT_EQ(read(dir_.path() / "report (1).pdf"), "older");
    EXPECT_FALSE(fs::exists(partial_));
}

}  // namespace
}  // namespace velorin
