// SPDX-License-Identifier: Apache-2.0
#include "windows_test_support.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "client_gui/system/process_info.hpp"
#include "velorin/files/safe_filename.hpp"

namespace velorin::testing {
namespace {

std::optional<std::wstring> _env(const std::wstring& name) {
    // With no buffer the call returns the size including the ending null, so a set but empty
    // variable gives 1 and only a missing one gives 0.
    const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size == 0)
        return std::nullopt;
    std::wstring value(size, L'\0');
    // The second call returns the length without the null: for "D:" the size is 3 and the value is
    // cut to 2.
    value.resize(GetEnvironmentVariableW(name.c_str(), value.data(), size));
    return value;
}

// Both the C runtime's copy (read by _wgetenv) and the process environment (inherited by
// children) change.
void _set_env(const std::wstring& name, const std::optional<std::wstring>& value) {
    // The order matters: _wputenv_s with empty text removes the variable from the process too, so
    // the second call must come later to leave it set but empty.
    _wputenv_s(name.c_str(), value ? value->c_str() : L"");
    SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
}

}  // namespace

TempFolder::TempFolder(const std::wstring& prefix) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (unsigned attempt = 0;; ++attempt) {
        path_ = base / (prefix + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(attempt));
        // False means the name is taken, perhaps by a leftover of an earlier process with the same
        // ID, so the next number is tried. Other errors throw.
        if (std::filesystem::create_directory(path_))
            return;
    }
}

TempFolder::~TempFolder() {
    std::error_code error;
    // A program just started from here may still be closing its files.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The error_code form keeps the destructor from throwing. After 20 tries, about two
        // seconds of pauses, the folder is left behind silently.
        std::filesystem::remove_all(path_, error);
        if (!error)
            return;
        Sleep(100);
    }
}

ScopedEnv::ScopedEnv(const std::wstring& name, const std::optional<std::wstring>& value)
    : name_(name), old_(_env(name)) {
    _set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
    _set_env(name_, old_);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + path_text(path));
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
    if (!file.flush())
        throw std::runtime_error("cannot write " + path_text(path));
}

void* start_program(const std::filesystem::path& exe, const std::wstring& arguments) {
    // CreateProcessW may write into the command line, so it needs a buffer of its own. The quotes
    // keep a path with spaces together as the first argument.
    std::wstring command_line = L"\"" + exe.wstring() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process))
        return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

std::filesystem::path program_folder() {
    return current_executable_path().parent_path();
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The limit is checked only after a failed poll, so `done` runs at least once, and a slow
        // `done` is not interrupted.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

}  // namespace velorin::testing
