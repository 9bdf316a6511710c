// SPDX-License-Identifier: Apache-2.0
#include "client_gui/desktop/file_opener.hpp"

#ifdef _WIN32

#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <string>

namespace velorin {

// The shell answers at once whether it could open the path, so nothing is reported later.
bool open_with_desktop(const std::filesystem::path& path, OpenFailed) {
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"open", path.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // Values above 32 mean success (the old convention ShellExecute keeps).
    return reinterpret_cast<std::intptr_t>(result) > 32;
}

bool reveal_in_file_manager(const std::filesystem::path& absolute, OpenFailed) {
    // The file manager of the Windows folder, never one found first in the current folder.
    wchar_t windows_folder[MAX_PATH];
    const UINT length = GetWindowsDirectoryW(windows_folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    const std::wstring explorer = std::wstring(windows_folder, length) + L"\\explorer.exe";
    // A Windows path holds no double quote, so quoting it keeps blanks inside the one argument.
    std::wstring command_line =
        L"\"" + explorer + L"\" /select,\"" + absolute.lexically_normal().wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(explorer.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

}  // namespace velorin

#endif  // _WIN32
