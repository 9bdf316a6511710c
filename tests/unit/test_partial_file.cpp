// SPDX-License-Identifier: Apache-2.0
// Giving a finished download its final name without ever replacing a file.

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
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
    std::optional<PartialFile> file_;

    void SetUp() override {
        file_.emplace(PartialFile::open_append(partial_));
        file_->append(as_bytes("downloaded"));
    }
};

TEST_F(FinalName, RenameRefusesEveryKindOfTakenName) {
    file_.reset();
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

    const fs::path stored = move_to_free_name(*file_, wanted_, chosen);
    EXPECT_EQ(stored, dir_.path() / "report (2).pdf");
    EXPECT_EQ(read(stored), "downloaded");
    EXPECT_EQ(read(wanted_), "appeared meanwhile");
    EXPECT_EQ(read(dir_.path() / "report (1).pdf"), "older");
    EXPECT_FALSE(fs::exists(partial_));
}

// The checked file is the one that gets the name: whatever was swapped in under the partial
// name (another download's file, say) is left where it is, and nothing gets the final name.
TEST_F(FinalName, APartialNameThatNoLongerNamesTheWrittenFileIsRefused) {
    fs::rename(partial_, dir_.path() / "moved-away");
    write(partial_, "swapped in");
    EXPECT_THROW(move_to_free_name(*file_, wanted_, wanted_), std::runtime_error);
    EXPECT_FALSE(fs::exists(wanted_));
    EXPECT_EQ(read(partial_), "swapped in");
}

// ---- One download at a time, and only its own file --------------------------------------------

TEST(PartialFileHold, ASecondOpenWhileTheFirstHoldsItIsRefused) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "a.ID.part";
    {
        PartialFile first = PartialFile::open_append(path);
        first.append(as_bytes("chunk one"));
        EXPECT_THROW(PartialFile::open_append(path), PartialFileBusy);
        const std::optional<PartialFile> made = PartialFile::create_new(dir.path() / "b.ID.part");
        ASSERT_TRUE(made);
        EXPECT_THROW(PartialFile::open_append(made->path()), PartialFileBusy);
    }
    PartialFile again = PartialFile::open_append(path);  // let go with the first
    again.append(as_bytes(", two"));
    std::array<std::uint8_t, 32> stored{};
    EXPECT_EQ(as_text(ByteView(stored.data(), again.read_at(0, stored))), "chunk one, two");
    EXPECT_EQ(as_text(ByteView(stored.data(), again.read_at(6, stored))), "one, two");
    EXPECT_EQ(again.size(), 14u);
}

TEST(PartialFileHold, CreateNewNeverOpensWhatAlreadyHasTheName) {
    testing::TempDir dir;
    const std::pair<const char*, std::function<void(const fs::path&)>> takers[] = {
        {"file", [](const fs::path& at) { write(at, "the user's"); }},
        {"folder", [](const fs::path& at) { fs::create_directory(at); }},
        {"link", [&](const fs::path& at) { fs::create_symlink(dir.path() / "target", at); }},
    };
    write(dir.path() / "target", "keep");
    for (const auto& [what, take] : takers) {
        const fs::path name = dir.path() / (std::string(what) + ".part");
        take(name);
        EXPECT_FALSE(PartialFile::create_new(name)) << what;
    }
    EXPECT_EQ(read(dir.path() / "file.part"), "the user's");
    EXPECT_EQ(read(dir.path() / "target"), "keep");
    EXPECT_TRUE(PartialFile::create_new(dir.path() / "free.part"));
}

}  // namespace
}  // namespace velorin
