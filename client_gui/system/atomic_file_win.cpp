// SPDX-License-Identifier: Apache-2.0
#include "client_gui/system/atomic_file.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>

#include "client_gui/system/user_folders.hpp"

namespace velorin {
namespace {

// Takes the code as an argument so that it is read before the message is built, since later system
// calls may replace the thread's last error.
[[noreturn]] void _fail(const std::filesystem::path& path, DWORD error) {
    throw std::runtime_error("Could not write " + path_text(path) + ": " +
                             std::system_category().message(static_cast<int>(error)));
}

// Closes the handle and deletes the temporary file unless the write was committed.
class TemporaryFile {
  public:
    TemporaryFile(std::wstring name, HANDLE handle) : name_(std::move(name)), handle_(handle) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        // The handle has to be closed before the deletion: the file was opened without sharing, so
        // DeleteFileW would fail while it is open.
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
        if (!committed_)
            DeleteFileW(name_.c_str());
    }
    HANDLE handle() const { return handle_; }
    const std::wstring& name() const { return name_; }
    bool close() {
        const BOOL result = CloseHandle(handle_);
        // Marked invalid even if closing failed, so the destructor does not close it twice.
        handle_ = INVALID_HANDLE_VALUE;
        return result != 0;
    }
    void commit() { committed_ = true; }

  private:
    std::wstring name_;
    HANDLE handle_;
    bool committed_ = false;
};

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view data) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(L".");
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::wstring name;
    // A fresh name per attempt; CREATE_NEW refuses an existing file, so two writers never share.
    for (int attempt = 0; handle == INVALID_HANDLE_VALUE; ++attempt) {
        // Process 412 at tick 90000 would first try config.json.tmp-412-90000-0 for config.json;
        // the attempt number changes the name on each retry.
        name = (folder /
                (path.filename().wstring() + L".tmp-" + std::to_wstring(GetCurrentProcessId()) +
                 L"-" + std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(attempt)))
                   .wstring();
        handle = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        // Only a name that is already taken leads to another try; any other error is reported at
        // once. Attempts 0 to 100 may be followed by another, so the loop gives up after attempt
        // 101.
        if (handle == INVALID_HANDLE_VALUE &&
            (GetLastError() != ERROR_FILE_EXISTS || attempt > 100))
            _fail(path, GetLastError());
    }
    TemporaryFile temporary(name, handle);

    std::size_t written = 0;
    while (written < data.size()) {
        // WriteFile takes a 32-bit length, so larger data is split into pieces of at most 1 GiB:
        // 2.5 GiB goes out as 1, 1 and 0.5.
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(data.size() - written, 1u << 30));
        DWORD done = 0;
        if (!WriteFile(handle, data.data() + written, chunk, &done, nullptr))
            _fail(path, GetLastError());
        written += done;
    }
    // Flushed before the move, so that the final name does not come to stand for data still in the
    // cache.
    if (!FlushFileBuffers(handle))
        _fail(path, GetLastError());
    // The move needs the handle closed, because it was opened without sharing deletion, which a
    // rename requires.
    if (!temporary.close())
        _fail(path, GetLastError());
    // Without the replace flag the move fails when the target exists; write-through makes the call
    // wait until the move is on disk.
    if (!MoveFileExW(temporary.name().c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        _fail(path, GetLastError());
    }
    // Only after the move has succeeded; on each earlier failure the destructor still deletes the
    // temporary file.
    temporary.commit();
}

}  // namespace velorin
