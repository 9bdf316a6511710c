// SPDX-License-Identifier: Apache-2.0
// Received files' names on Windows: a long name is cut so that the partial file and the final
// name fit what the path functions take, a torn partial is cut back, and the final move never
// replaces a file that took the name meanwhile.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "velorin/files/free_space.hpp"
#include "velorin/files/partial_file.hpp"
#include "velorin/files/safe_filename.hpp"
#include "windows_test_support.hpp"

namespace velorin {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// 84 CJK characters and ".md": 255 bytes of UTF-8, 87 UTF-16 units.
std::string _long_cjk_name() {
    std::string name;
    for (int at = 0; at < 84; ++at) {
        name += "\xe6\x96\x87";  // U+6587
    }
    return name + ".md";
}

TEST(NamesWindowsTest, PartialAndFinalNamesFitUnderMaxPathInADeepFolder) {
    const TempFolder temp(L"velorin-names-日本");
    // A folder that leaves less room than a name may take.
    std::filesystem::path folder = temp.path();
    while (folder.native().size() < 180) {
        folder /= L"deeper-folder";
    }
    std::filesystem::create_directories(folder);
    const std::string file_id = "AbCdEfGhIjKlMnOpQrStUv";
    for (const std::string& name : {_long_cjk_name(), std::string(250, 'a') + ".txt"}) {
        SCOPED_TRACE(name);
        const std::filesystem::path partial = partial_file_path(folder, name, file_id);
        ASSERT_LT(partial.native().size(), static_cast<std::size_t>(MAX_PATH));
        EXPECT_NE(path_text(partial.filename()).find(file_id), std::string::npos);
        // The plain path functions, without any long-path prefix, take it.
        PartialFile file = PartialFile::open_append(partial);
        file.append(as_bytes("chunk"));
        file.close();
        const std::filesystem::path final_path = unique_path(folder / utf8_path(name));
        ASSERT_LT(final_path.native().size(), static_cast<std::size_t>(MAX_PATH));
        EXPECT_EQ(path_text(final_path.extension()), path_text(utf8_path(name).extension()));
        ASSERT_TRUE(detail::rename_without_replacing(partial, final_path));
        EXPECT_EQ(read_file(final_path), "chunk");
    }
}

TEST(NamesWindowsTest, TruncateCutsATornPartialBackAndAppendsGoOnFromThere) {
    const TempFolder temp(L"velorin-torn");
    const std::filesystem::path path = temp.path() / L"file.bin.AbCdEfGhIjKlMnOpQrStUv.part";
    {
        PartialFile file = PartialFile::open_append(path);
        file.append(as_bytes("whole-chunk|torn-ta"));
        file.truncate(12);
        file.append(as_bytes("next"));
        file.close();
    }
    EXPECT_EQ(read_file(path), "whole-chunk|next");
}

TEST(NamesWindowsTest, TheFinalMoveNeverReplacesAFileThatTookTheName) {
    const TempFolder temp(L"velorin-final-é");
    const std::filesystem::path partial = temp.path() / L"photo.jpg.AbCdEfGhIjKlMnOpQrStUv.part";
    const std::filesystem::path wanted = temp.path() / L"photo.jpg";
    write_file(partial, "download");
    const std::filesystem::path chosen = unique_path(wanted);
    ASSERT_EQ(chosen, wanted);
    write_file(wanted, "the user's own photo");  // appears in the gap

    EXPECT_FALSE(detail::rename_without_replacing(partial, wanted));
    EXPECT_EQ(read_file(wanted), "the user's own photo");
    std::filesystem::path moved;
    {
        // The open, checked file is what gets the name, through its own handle.
        PartialFile file = PartialFile::open_append(partial);
        file.sync();
        moved = move_to_free_name(file, wanted, chosen);
    }
    EXPECT_EQ(moved, temp.path() / L"photo (1).jpg");
    EXPECT_EQ(read_file(moved), "download");
    EXPECT_EQ(read_file(wanted), "the user's own photo");
    EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST(NamesWindowsTest, FreeSpaceIsTheFolders) {
    const TempFolder temp(L"velorin-room");
    const std::optional<std::uint64_t> here = free_space(temp.path());
    ASSERT_TRUE(here);
    EXPECT_GT(*here, 0u);
    // A folder not made yet is asked about through its nearest parent.
    EXPECT_TRUE(free_space(temp.path() / L"not" / L"made"));
}

}  // namespace
}  // namespace velorin
