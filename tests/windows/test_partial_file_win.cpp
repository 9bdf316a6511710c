// The partial file on Windows: appends and reads the real file, and refuses a link or a folder
// planted under its name instead of writing through it.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "client_gui/user_folders.hpp"
#include "velorin/partial_file.hpp"
#include "velorin/safe_filename.hpp"
#include "windows_test_support.hpp"

namespace velorin {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

bool _is_link(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Wine makes no links through the Windows calls, but shows a link of the host system to a folder
// as one. Host programs run under Wine, so the host's ln makes it, and its rm removes it again
// (Wine's own removal would follow the link).
using UnixName = char*(CDECL*)(const wchar_t*);

UnixName _wine_unix_name() {
    // Through void(*)() first: FARPROC stands for any function type.
    return reinterpret_cast<UnixName>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

// Starts a host program; Wine does not report when it ends.
bool _run_host(const wchar_t* program, const std::wstring& arguments) {
    std::wstring command_line = std::wstring(program) + L" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW((std::wstring(L"Z:\\bin\\") + program).c_str(), command_line.data(),
                        nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

std::wstring _quoted_unix_name(UnixName unix_name, const std::filesystem::path& path) {
    return L"\"" + _path_from_text(unix_name(path.c_str())).wstring() + L"\"";
}

// Removes a host link made by _host_folder_link when the test ends.
class HostLink {
  public:
    explicit HostLink(std::filesystem::path at) : at_(std::move(at)) {}
    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;
    // Waits for the removal: Wine does not wait for a host program to end, and removing the
    // folder around a link to a folder would loop for ever.
    ~HostLink() {
        const UnixName unix_name = _wine_unix_name();
        if (unix_name && _run_host(L"rm", L"-f " + _quoted_unix_name(unix_name, at_)))
            testing::wait_until([&] { return !_is_link(at_); }, std::chrono::seconds(10));
    }

  private:
    std::filesystem::path at_;
};

bool _host_folder_link(const std::filesystem::path& at, const std::filesystem::path& target) {
    const UnixName unix_name = _wine_unix_name();
    if (unix_name == nullptr ||
        !_run_host(L"ln", L"-s " + _quoted_unix_name(unix_name, target) + L" " +
                              _quoted_unix_name(unix_name, at)))
        return false;
    return testing::wait_until([&] { return _is_link(at); }, std::chrono::seconds(10));
}

// A symbolic link at `at`; false when this system cannot make one. Unprivileged creation needs
// developer mode on Windows.
bool _make_link(const std::filesystem::path& at, const std::filesystem::path& target, bool folder) {
    const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                        (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    if (CreateSymbolicLinkW(at.c_str(), target.c_str(), flags) && _is_link(at))
        return true;
    return folder && _host_folder_link(at, target);
}

// Opening `path` for appending and for reading is refused, and nothing is written through it.
void _expect_refused(const std::filesystem::path& path) {
    for (const bool append : {true, false}) {
        SCOPED_TRACE(append ? "append" : "read");
        try {
            PartialFile file = append ? PartialFile::open_append(path) : PartialFile::open_read(path);
            if (append)
                file.append(as_bytes("chunk"));
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(_path_text(path)), std::string::npos)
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
        EXPECT_THROW(PartialFile::open_append(path), std::runtime_error);
        file.close();
    }
    PartialFile::open_append(path).append(as_bytes(" second chunk"));

    PartialFile file = PartialFile::open_read(path);
    std::array<std::uint8_t, 64> buffer{};
    const std::size_t got = file.read(buffer);
    EXPECT_EQ(as_text(ByteView(buffer.data(), got)), "first chunk, second chunk");
    EXPECT_EQ(file.read(buffer), 0u);
}

TEST(PartialFileWindowsTest, RefusesAFolderOrALinkToOne) {
    const TempFolder temp(L"velorin-partial");
    const std::filesystem::path folder = temp.path() / L"folder";
    std::filesystem::create_directory(folder);
    const std::filesystem::path planted = temp.path() / L"planted.part";
    std::filesystem::create_directory(planted);
    const std::filesystem::path link = temp.path() / L"link.part";
    const HostLink remove_link(link);
    ASSERT_TRUE(_make_link(link, folder, true)) << "could not make a link to a folder";

    for (const auto& path : {planted, link}) {
        SCOPED_TRACE(_path_text(path));
        _expect_refused(path);
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_TRUE(std::filesystem::is_empty(planted));
}

TEST(PartialFileWindowsTest, RefusesALinkToAFile) {
    const TempFolder temp(L"velorin-partial");
    const std::filesystem::path target = temp.path() / L"target.txt";
    write_file(target, "keep");
    const std::filesystem::path link = temp.path() / L"link.part";
    if (!_make_link(link, target, false))
        GTEST_SKIP() << "this system makes no links to files (Wine's CreateSymbolicLinkW makes "
                        "nothing, and Wine shows a host link to a file as the file itself)";

    _expect_refused(link);
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_TRUE(_is_link(link));
}

}  // namespace
}  // namespace velorin
