// SPDX-License-Identifier: Apache-2.0
// Start at login on Windows: the program's value in the user's Run key (quoted, with the hidden
// start), an entry switched off by the Task Manager read as off and switched on again here, and
// the value gone once the switch is off.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "client_gui/system/autostart.hpp"

namespace velorin {
namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* APPROVED_KEY =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr const wchar_t* VALUE_NAME = L"Velorin Transfer";

std::optional<std::wstring> run_value() {
    wchar_t data[1024] = {};
    DWORD size = sizeof(data);
    DWORD type = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, VALUE_NAME, RRF_RT_REG_SZ, &type, data, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(data);
}

void switch_off_in_task_manager() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, APPROVED_KEY, 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const BYTE off[12] = {3};
    EXPECT_EQ(RegSetValueExW(key, VALUE_NAME, 0, REG_BINARY, off, sizeof(off)), ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(AutostartWindowsTest, TheRunKeyStartsTheProgramHiddenUntilSwitchedOff) {
    const std::filesystem::path program = L"C:\\Program Files\\Velorin Zoë\\velorin-transfer.exe";
    set_start_at_login(false, program);
    EXPECT_FALSE(starts_at_login());
    EXPECT_FALSE(run_value());

    set_start_at_login(true, program);
    EXPECT_EQ(run_value(),
              std::wstring(L"\"C:\\Program Files\\Velorin Zoë\\velorin-transfer.exe\" --hidden"));
    EXPECT_TRUE(starts_at_login());

    switch_off_in_task_manager();
    EXPECT_FALSE(starts_at_login());
    set_start_at_login(true, program);  // switched on here: on again
    EXPECT_TRUE(starts_at_login());

    set_start_at_login(false, program);
    EXPECT_FALSE(run_value());
    EXPECT_FALSE(starts_at_login());
    set_start_at_login(false, program);  // already off: nothing to do, no error
}

}  // namespace
}  // namespace velorin
