// SPDX-License-Identifier: Apache-2.0
// The partial file on Windows: appends and reads the real file, and refuses a link or a folder
// planted under its name instead of writing through it.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "velorin/files/partial_file.hpp"
#include "velorin/files/safe_filename.hpp"
#include "windows_test_support.hpp"

namespace velorin {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

bool _is_link(const std::filesystem::path& path) {
    // The attributes are those of the link itself, not of its target. INVALID_FILE_ATTRIBUTES has
    // all bits set, the reparse bit included, so without the first test a missing path would count
    // as a link.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A symbolic link at `at`; false when this system cannot make one. Unprivileged creation needs
// developer mode on Windows.
bool _make_link(const std::filesystem::path& at, const std::filesystem::path& target, bool folder) {
    // Windows fixes at creation whether a link is for a file or a folder, so `folder` must match
    // the target.
    const DWORD flags =
        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    // A success result is not enough, since the call can report it and make nothing; the link is
    // looked up as well.
    return CreateSymbolicLinkW(at.c_str(), target.c_str(), flags) && _is_link(at);
}

// Opening `path` for appending and for reading is refused, and nothing is written through it.
void _expect_refused(const std::filesystem::path& path) {
    for (const bool append : {true, false}) {
        SCOPED_TRACE(append ? "append" : "read");
        try {
            PartialFile file =
                append ? PartialFile::open_append(path) : PartialFile::open_read(path);
            if (append)
                file.append(as_bytes("chunk"));
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(path_text(path)), std::string::npos)
                << error.what();
        }
    }
}

TEST(PartialFileWindowsTest, AppendsAndReadsBackWhileShuttingOutOtherWriters) {
    const TempFolder temp(L"velorin-partial-Ünïcödé");
    const std::filesystem::path path = temp.path() / L"résumé.pdf.AbCdEfGhIjKlMnOpQrStUv.part";
    {
        PartialFile file = PartialFile::open_append(path);
        file.append(as_bytes("first chunk,"));
        // Held: a second download of the same partial file is shut out.
        EXPECT_THROW(PartialFile::open_append(path), PartialFileBusy);
        EXPECT_FALSE(PartialFile::create_new(path));
        std::array<std::uint8_t, 16> stored{};
        EXPECT_EQ(as_text(ByteView(stored.data(), file.read_at(6, stored))), "chunk,");
        EXPECT_EQ(file.size(), 12u);
        file.sync_data();
        file.close();
    }
    PartialFile::open_append(path).append(as_bytes(" second chunk"));

    PartialFile file = PartialFile::open_read(path);
    std::array<std::uint8_t, 64> buffer{};
    const std::size_t got = file.read(buffer);
    EXPECT_EQ(as_text(ByteView(buffer.data(), got)), "first chunk, second chunk");
    EXPECT_EQ(file.read(buffer), 0u);
}

TEST(PartialFileWindowsTest, RefusesAFolderInItsPlace) {
    const TempFolder temp(L"velorin-partial");
    const std::filesystem::path planted = temp.path() / L"planted.part";
    std::filesystem::create_directory(planted);
    _expect_refused(planted);
    // The refused opens must leave nothing inside the folder.
    EXPECT_TRUE(std::filesystem::is_empty(planted));
}

TEST(PartialFileWindowsTest, RefusesALinkInItsPlace) {
    const TempFolder temp(L"velorin-partial");
    const std::filesystem::path file = temp.path() / L"target.txt";
    const std::filesystem::path folder = temp.path() / L"folder";
    write_file(file, "keep");
    std::filesystem::create_directory(folder);

    for (const bool to_folder : {false, true}) {
        SCOPED_TRACE(to_folder ? "link to a folder" : "link to a file");
        const std::filesystem::path link =
            temp.path() / (to_folder ? L"folder.part" : L"file.part");
        // The skip leaves the whole test, so the checks after the loop do not run either.
        if (!_make_link(link, to_folder ? folder : file, to_folder))
            GTEST_SKIP() << "this system makes no links (Wine's CreateSymbolicLinkW reports "
                            "success and makes nothing; Windows needs developer mode)";
        _expect_refused(link);
        // Refusing must not delete the link or put a real file in its place.
        EXPECT_TRUE(_is_link(link));
    }
    // Checked after both rounds: neither target was changed through its link.
    EXPECT_EQ(read_file(file), "keep");
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
}  // namespace velorin
