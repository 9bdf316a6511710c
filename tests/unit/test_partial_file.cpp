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
    testing::TempDir dir;
    fs::path partial = dir.path() / "report.pdf.ID.part";
    fs::path wanted = dir.path() / "report.pdf";

    void SetUp() override { write(partial, "downloaded"); }
};

TEST_F(FinalName, RenameRefusesEveryKindOfTakenName) {
    const std::pair<const char*, std::function<void(const fs::path&)>> takers[] = {
        {"file", [](const fs::path& at) { write(at, "theirs"); }},
        {"folder", [](const fs::path& at) { fs::create_directory(at); }},
        {"dangling link", [&](const fs::path& at) { fs::create_symlink(dir.path() / "none", at); }},
    };
    for (const auto& [what, take] : takers) {
        const fs::path target = dir.path() / (std::string("taken-") + what);
        take(target);
        EXPECT_FALSE(_rename_without_replacing(partial, target)) << what;
        EXPECT_EQ(read(partial), "downloaded") << what;
    }
    EXPECT_EQ(read(dir.path() / "taken-file"), "theirs");
    EXPECT_TRUE(fs::is_empty(dir.path() / "taken-folder"));

    EXPECT_TRUE(_rename_without_replacing(partial, wanted));
    EXPECT_EQ(read(wanted), "downloaded");
    EXPECT_FALSE(fs::exists(partial));
}

// The name was free when it was chosen, and a file (the user's, or a second download of the same
// name finishing at once) took it before the move.
TEST_F(FinalName, FileThatTookTheChosenNameIsKeptAndTheDownloadGetsTheNextFreeName) {
    write(dir.path() / "report (1).pdf", "older");
    const fs::path chosen = _unique_path(wanted);
    ASSERT_EQ(chosen, wanted);
    write(chosen, "appeared meanwhile");

    const fs::path stored = _move_to_free_name(partial, wanted, chosen);
    EXPECT_EQ(stored, dir.path() / "report (2).pdf");
    EXPECT_EQ(read(stored), "downloaded");
    EXPECT_EQ(read(wanted), "appeared meanwhile");
    EXPECT_EQ(read(dir.path() / "report (1).pdf"), "older");
    EXPECT_FALSE(fs::exists(partial));
}

}  // namespace
}  // namespace velorin
