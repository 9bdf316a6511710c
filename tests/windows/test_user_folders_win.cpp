// SPDX-License-Identifier: Apache-2.0
// The per-user folders on Windows: %APPDATA% and %LOCALAPPDATA% as Windows sets them and with
// non-ASCII names, the home folder, and the running program's own path.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "client_gui/logic/settings_file.hpp"
#include "client_gui/system/process_info.hpp"
#include "client_gui/system/user_folders.hpp"
#include "client_gui/update/update_paths.hpp"
#include "windows_test_support.hpp"

namespace velorin {
namespace {

using testing::ScopedEnv;

TEST(UserFoldersWindowsTest, FindsTheApplicationDataFoldersOfTheUser) {
    const std::optional<std::filesystem::path> roaming = env_folder("APPDATA");
    const std::optional<std::filesystem::path> local = env_folder("LOCALAPPDATA");
    ASSERT_TRUE(roaming && local);
    EXPECT_TRUE(std::filesystem::is_directory(*roaming)) << roaming->wstring();
    EXPECT_TRUE(std::filesystem::is_directory(*local)) << local->wstring();
    EXPECT_NE(*roaming, *local);
    EXPECT_EQ(config_path(), *roaming / L"VelorinTransfer" / L"config.json");
    EXPECT_EQ(update_download_path("1.2.3"),
              *local / L"VelorinTransfer" / L"updates" / L"VelorinClient-1.2.3.exe");
    EXPECT_TRUE(std::filesystem::is_directory(home_folder())) << home_folder().wstring();
}

TEST(UserFoldersWindowsTest, KeepsNonAsciiFolderNamesAndSkipsEmptyOnes) {
    const std::wstring roaming = L"C:\\Users\\Zoë\\AppData\\Roaming\\日本";
    const std::wstring local = L"C:\\Users\\Zoë\\AppData\\Local\\Ελληνικά";
    {
        const ScopedEnv appdata(L"APPDATA", roaming);
        const ScopedEnv localappdata(L"LOCALAPPDATA", local);
        EXPECT_EQ(env_folder("APPDATA")->wstring(), roaming);
        EXPECT_EQ(config_path().wstring(), roaming + L"\\VelorinTransfer\\config.json");
        EXPECT_EQ(path_text(update_download_path("0.3.0")),
                  "C:\\Users\\Zoë\\AppData\\Local\\Ελληνικά\\VelorinTransfer\\updates\\"
                  "VelorinClient-0.3.0.exe");
    }
    const std::wstring profile = L"C:\\Users\\Zoë";
    const ScopedEnv userprofile(L"USERPROFILE", profile);
    for (const std::optional<std::wstring>& missing :
         {std::optional<std::wstring>(), std::optional<std::wstring>(L"")}) {
        const ScopedEnv appdata(L"APPDATA", missing);
        const ScopedEnv localappdata(L"LOCALAPPDATA", missing);
        EXPECT_FALSE(env_folder("APPDATA"));
        EXPECT_EQ(config_path().wstring(), profile + L"\\.config\\VelorinTransfer\\config.json");
        EXPECT_EQ(update_download_path("0.3.0").wstring(),
                  profile + L"\\VelorinTransfer\\updates\\VelorinClient-0.3.0.exe");
    }
}

TEST(UserFoldersWindowsTest, HomeFolderFallsBackToHomeDriveAndPath) {
    const ScopedEnv userprofile(L"USERPROFILE", std::nullopt);
    const ScopedEnv drive(L"HOMEDRIVE", L"D:");
    const ScopedEnv path(L"HOMEPATH", L"\\Users\\Zoë");
    EXPECT_EQ(home_folder().wstring(), L"D:\\Users\\Zoë");
    const ScopedEnv no_path(L"HOMEPATH", std::nullopt);
    EXPECT_TRUE(home_folder().empty());
}

TEST(ProcessInfoWindowsTest, NamesTheRunningExecutable) {
    const std::filesystem::path exe = current_executable_path();
    EXPECT_TRUE(exe.is_absolute()) << exe.wstring();
    EXPECT_EQ(exe.filename(), L"velorin_windows_tests.exe");
    EXPECT_TRUE(std::filesystem::is_regular_file(exe)) << exe.wstring();
}

}  // namespace
}  // namespace velorin
