// SPDX-License-Identifier: Apache-2.0
// The self-update for real: the updater script written for a stand-in client, started by the
// launcher through the system's command interpreter, waits for the running client to end, copies
// the download over it, starts it, and deletes the download and itself.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// tlhelp32.h needs windows.h first.
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>

#include "client_gui/update/update_paths.hpp"
#include "client_gui/update/updater_launch.hpp"
#include "velorin/files/safe_filename.hpp"
#include "windows_test_support.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::program_folder;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::wait_until;

struct UpdateCase {
    const char* name;
    std::wstring folder;
};

void PrintTo(const UpdateCase& update_case, std::ostream* out) {
    *out << update_case.name;
}

class UpdaterScriptTest : public ::testing::TestWithParam<UpdateCase> {};

// Whether a command interpreter that this process started still runs.
bool _script_running() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot list the processes");
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
         more = Process32NextW(snapshot, &entry)) {
        found = entry.th32ParentProcessID == GetCurrentProcessId() &&
                _wcsicmp(entry.szExeFile, L"cmd.exe") == 0;
    }
    CloseHandle(snapshot);
    return found;
}

TEST_P(UpdaterScriptTest, ReplacesTheClientAndStartsTheNewOne) {
    const UpdateCase& param = GetParam();
    const TempFolder temp(param.folder);
    const std::filesystem::path stand_in = program_folder() / L"stand_in_tool.exe";
    // The stand-in tools lie apart, so that only the client's and the download's folders carry
    // the case's name.
    const TempFolder tools(L"velorin-update-tools");
    const std::filesystem::path app = temp.path() / L"Program Files" / L"Velorin Transfer";
    std::filesystem::create_directories(app);
    std::filesystem::copy_file(stand_in, tools.path() / L"timeout.exe");
    std::filesystem::copy_file(stand_in, tools.path() / L"tasklist.exe");
    std::wstring path_value(32768, L'\0');
    path_value.resize(GetEnvironmentVariableW(L"PATH", path_value.data(), 32768));
    const ScopedEnv path(L"PATH", tools.path().wstring() + L";" + path_value);
    const ScopedEnv local(L"LOCALAPPDATA", (temp.path() / L"Local").wstring());

    // The client as installed, and the download: the same program with a build tag after it,
    // which Windows ignores when it loads the file.
    const std::filesystem::path current = app / L"VelorinTransfer.exe";
    std::filesystem::copy_file(stand_in, current);
    const std::filesystem::path update = update_download_path("0.3.0");
    std::filesystem::create_directories(update.parent_path());
    const std::string new_build = read_file(stand_in) + "build 0.3.0";
    testing::write_file(update, new_build);

    HANDLE running = testing::start_program(current, L"--linger");
    ASSERT_NE(running, nullptr);
    const std::filesystem::path script = updater_script_path(update);
    testing::write_file(script, updater_script(GetProcessId(running)));
    start_updater_script(script, updater_environment(update, current));

    // While the client runs, the script only waits.
    const std::filesystem::path started = app / L"started.txt";
    const bool early = wait_until([&] { return std::filesystem::exists(started); }, 3s);
    const bool waited = !early && _script_running() && read_file(current) == read_file(stand_in);
    TerminateProcess(running, 0);
    CloseHandle(running);

    const bool ended = wait_until([] { return !_script_running(); }, 60s);
    const bool copied = read_file(current) == new_build;
    // The new client was started from the client's own path (it writes that path, in UTF-16).
    const std::string own_path(reinterpret_cast<const char*>(current.c_str()),
                               current.native().size() * sizeof(wchar_t));
    const bool started_there = copied &&
                               wait_until([&] { return std::filesystem::exists(started); }, 30s) &&
                               read_file(started) == own_path;
    const bool cleaned_up = !std::filesystem::exists(update) && !std::filesystem::exists(script);
    EXPECT_TRUE(waited) << "the script did not wait for the running client";
    ASSERT_TRUE(ended) << "the script still runs a minute after the client ended";
    EXPECT_TRUE(copied) << "the download was not copied over the client";
    EXPECT_TRUE(started_there) << "the new client was not started from the client's path";
    EXPECT_TRUE(cleaned_up) << "the script did not delete the download and itself";
}

INSTANTIATE_TEST_SUITE_P(Folders, UpdaterScriptTest,
                         ::testing::Values(UpdateCase{"ascii", L"velorin-update"},
                                           UpdateCase{"non_ascii", L"velorin-update-Zoë-日本"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velorin
