// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>

#include "velorin/files/partial_file.hpp"
#include "velorin/files/safe_filename.hpp"

namespace velorin {
namespace {

[[noreturn]] void _fail(const std::string& what, const std::filesystem::path& path,
                        DWORD error = ::GetLastError()) {
    throw std::runtime_error(what + " " + path_text(path) + ": " +
                             std::system_category().message(static_cast<int>(error)));
}

// FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself rather than its target, so it
// can be recognised and refused. Other writers are shut out, so the end of the file stays where
// append finds it.
std::intptr_t _open_regular(const std::filesystem::path& path, DWORD access, DWORD disposition) {
    HANDLE handle = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        _fail("Could not open", path);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool regular =
        ::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
    if (!regular) {
        ::CloseHandle(handle);
        throw std::runtime_error("Refusing to use " + path_text(path) +
                                 ": it is not a regular file.");
    }
    return reinterpret_cast<std::intptr_t>(handle);
}

HANDLE _handle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

}  // namespace

PartialFile PartialFile::open_append(const std::filesystem::path& path) {
    // Full write access, not append-only: a failed append has to cut the file back itself.
    return PartialFile(_open_regular(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS), path);
}

PartialFile PartialFile::open_read(const std::filesystem::path& path) {
    return PartialFile(_open_regular(path, GENERIC_READ, OPEN_EXISTING), path);
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = -1;
}

PartialFile::~PartialFile() {
    if (handle_ != -1)
        ::CloseHandle(_handle(handle_));
}

void PartialFile::append(ByteView data) {
    const HANDLE handle = _handle(handle_);
    LARGE_INTEGER before{};
    if (!::SetFilePointerEx(handle, LARGE_INTEGER{}, &before, FILE_END))
        _fail("Could not write", path_);
    std::size_t done = 0;
    while (done < data.size()) {
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 30));
        DWORD written = 0;
        const bool ok = ::WriteFile(handle, data.data() + done, step, &written, nullptr);
        // A write that reports success but makes no progress would be retried for ever.
        if (!ok || written == 0) {
            const DWORD error = ok ? ERROR_WRITE_FAULT : ::GetLastError();
            // A full disk can take part of the data. Cut it off again: a torn last block makes a
            // resumed download discard every block before it, which the relay no longer has.
            if (::SetFilePointerEx(handle, before, nullptr, FILE_BEGIN))
                ::SetEndOfFile(handle);
            _fail("Could not write", path_, error);
        }
        done += written;
    }
}

void PartialFile::truncate(std::uint64_t length) {
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(length);
    const HANDLE handle = _handle(handle_);
    if (!::SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle))
        _fail("Could not write", path_);
}

std::size_t PartialFile::read(std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, 1 << 30));
        DWORD got = 0;
        if (!::ReadFile(_handle(handle_), buffer.data() + done, step, &got, nullptr))
            _fail("Could not read", path_);
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

void PartialFile::close() {
    const std::intptr_t handle = handle_;
    handle_ = -1;
    if (handle != -1 && !::CloseHandle(_handle(handle)))
        _fail("Could not write", path_);
}

bool detail::rename_without_replacing(const std::filesystem::path& from,
                                      const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
    if (::MoveFileExW(from.c_str(), to.c_str(), 0))
        return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
        return false;
    _fail("Could not rename", from, error);
}

}  // namespace velorin
