// SPDX-License-Identifier: Apache-2.0
#pragma once

// Helpers of the Windows tests: throw-away folders, whole-file reads and writes, environment
// changes undone at the end of a test, and waiting for another process's work.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velorin::testing {

// A new empty folder under %TEMP% whose name starts with `prefix` (any Unicode); removed with
// everything in it when the object goes.
class TempFolder {
  public:
    explicit TempFolder(const std::wstring& prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Sets (or, with no value, removes) an environment variable for the process and its children;
// the old value is put back when the object goes.
class ScopedEnv {
  public:
    ScopedEnv(const std::wstring& name, const std::optional<std::wstring>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Starts `exe` with `arguments` (the command line after the program's name) and returns its
// process handle, which the caller closes; nullptr when it cannot be started.
void* start_program(const std::filesystem::path& exe, const std::wstring& arguments);

// The folder of the running test program (the build folder, which also holds stand_in_tool.exe).
std::filesystem::path program_folder();

// Polls `done` until it holds or `limit` has passed; true when it held.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit);

}  // namespace velorin::testing
