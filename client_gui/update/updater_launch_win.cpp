// SPDX-License-Identifier: Apache-2.0
#include "client_gui/update/updater_launch.hpp"

#ifdef _WIN32

#include <windows.h>

#include <stdexcept>
#include <string>

namespace velorin {

void start_updater_script(const std::filesystem::path& script,
                          const UpdaterEnvironment& environment) {
    // Set in this process, which ends right after, so that the interpreter inherits them: they
    // reach the script as Unicode, whatever the console's code page.
    for (const auto& [name, value] : environment) {
        const std::wstring wide_name(name.begin(), name.end());  // the names are ASCII
        if (!SetEnvironmentVariableW(wide_name.c_str(), value.c_str())) {
            throw std::runtime_error("Could not prepare the updater (Windows error " +
                                     std::to_string(GetLastError()) + ").");
        }
    }
    // cmd.exe drops the first and last quote of what follows /c, so the quoted path gets one more
    // pair around it. The path holds no double quote: the script's writer refuses one.
    std::wstring command_line = L"cmd.exe /c \"\"" + script.wstring() + L"\"\"";
    // The interpreter of the system folder, never one found first in the current folder.
    wchar_t system_folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        throw std::runtime_error("Could not find the command interpreter.");
    }
    const std::wstring interpreter = std::wstring(system_folder, length) + L"\\cmd.exe";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(interpreter.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
        throw std::runtime_error("Could not start the updater (Windows error " +
                                 std::to_string(GetLastError()) + ").");
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

}  // namespace velorin

#endif  // _WIN32
