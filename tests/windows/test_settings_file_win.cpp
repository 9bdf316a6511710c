// SPDX-License-Identifier: Apache-2.0
// The settings file on Windows: written whole with CR LF line breaks into a folder with a
// non-ASCII name, and replaced atomically (a failed replace keeps the old file).

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_gui/logic/settings_file.hpp"
#include "windows_test_support.hpp"

namespace velorin {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

std::vector<std::wstring> _names_in(const std::filesystem::path& folder) {
    std::vector<std::wstring> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().wstring());
    return names;
}

const nlohmann::json RECORD = {
    {"relay_url", "https://relay.example"},
    {"display_name", "Zoë 日本"},
    {"auto_download", false},
    {"contacts", nlohmann::json::array({{{"label", "Bob"}, {"pair_code", "dpapi:AQ"}}})},
    {"save_dir", "C:\\Users\\zoë\\Downloads\\Velorin"},
};

TEST(SettingsFileWindowsTest, WritesTheWholeRecordWithCrLfAndReadsItBack) {
    const TempFolder temp(L"velorin-Ünïcödé-設定");
    const std::filesystem::path path =
        temp.path() / L"Roaming" / L"VelorinTransfer" / L"config.json";

    save_config(RECORD, path);

    EXPECT_EQ(read_file(path),
              "{\r\n"
              "  \"auto_download\": false,\r\n"
              "  \"contacts\": [\r\n"
              "    {\r\n"
              "      \"label\": \"Bob\",\r\n"
              "      \"pair_code\": \"dpapi:AQ\"\r\n"
              "    }\r\n"
              "  ],\r\n"
              "  \"display_name\": \"Zo\\u00eb \\u65e5\\u672c\",\r\n"
              "  \"relay_url\": \"https://relay.example\",\r\n"
              "  \"save_dir\": \"C:\\\\Users\\\\zo\\u00eb\\\\Downloads\\\\Velorin\"\r\n"
              "}");
    EXPECT_EQ(load_config(path), RECORD);
    EXPECT_EQ(_names_in(path.parent_path()), std::vector<std::wstring>{L"config.json"});
}

TEST(SettingsFileWindowsTest, ReplacesTheFileAtomically) {
    const TempFolder temp(L"velorin-settings");
    const std::filesystem::path path = temp.path() / L"config.json";
    write_file(path, "{\r\n  \"display_name\": \"old\"\r\n}");

    save_config({{"display_name", "new"}}, path);
    EXPECT_EQ(read_file(path), "{\r\n  \"display_name\": \"new\"\r\n}");
    EXPECT_EQ(_names_in(temp.path()), std::vector<std::wstring>{L"config.json"});

    // Another program holding the file open without sharing it makes the replace fail: the old
    // file stays whole and no temporary file is left beside it.
    HANDLE holder = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_THROW(save_config({{"display_name", "newer"}}, path), std::runtime_error);
    CloseHandle(holder);
    EXPECT_EQ(read_file(path), "{\r\n  \"display_name\": \"new\"\r\n}");
    EXPECT_EQ(_names_in(temp.path()), std::vector<std::wstring>{L"config.json"});
}

}  // namespace
}  // namespace velorin
