// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "velorin/files/partial_file.hpp"
#include "velorin/files/safe_filename.hpp"

namespace velorin {
namespace {

[[noreturn]] void _fail(const std::string& what, const std::filesystem::path& path,
                        DWORD error = ::GetLastError()) {
    throw std::runtime_error(what + " " + path_text(path) + ": " +
                             std::system_category().message(static_cast<int>(error)));
}

FileIdentity _identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself rather than its target, so it
// can be recognised and refused. Other writers are shut out, so the end of the file stays where
// append finds it and a second download of the same partial file cannot open it. No value for a
// name that is taken when `disposition` is CREATE_NEW.
std::optional<std::intptr_t> _open_regular(const std::filesystem::path& path, DWORD access,
                                           DWORD disposition) {
    HANDLE handle = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (disposition == CREATE_NEW &&
            (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS))
            return std::nullopt;
        if (error == ERROR_SHARING_VIOLATION && (access & GENERIC_WRITE) != 0)
            throw PartialFileBusy("Another download is writing " + path_text(path) + ".");
        _fail("Could not open", path, error);
    }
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

// Full access, not append-only: a failed append has to cut the file back itself; DELETE lets the
// finished file be renamed through its own handle.
constexpr DWORD WRITE_ACCESS = GENERIC_READ | GENERIC_WRITE | DELETE;

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    HANDLE handle = ::CreateFileW(
        path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(handle, &info);
    ::CloseHandle(handle);
    if (!known)
        return std::nullopt;
    return _identity_of(info);
}

std::optional<PartialFile> PartialFile::create_new(const std::filesystem::path& path) {
    const std::optional<std::intptr_t> handle = _open_regular(path, WRITE_ACCESS, CREATE_NEW);
    if (!handle)
        return std::nullopt;
    return PartialFile(*handle, path);
}

PartialFile PartialFile::open_append(const std::filesystem::path& path) {
    return PartialFile(*_open_regular(path, WRITE_ACCESS, OPEN_ALWAYS), path);
}

PartialFile PartialFile::open_read(const std::filesystem::path& path) {
    return PartialFile(*_open_regular(path, GENERIC_READ, OPEN_EXISTING), path);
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

std::size_t PartialFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, 1 << 30));
        const std::uint64_t at = offset + done;
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD got = 0;
        if (!::ReadFile(_handle(handle_), buffer.data() + done, step, &got, &position)) {
            if (::GetLastError() == ERROR_HANDLE_EOF)
                break;
            _fail("Could not read", path_);
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

std::uint64_t PartialFile::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(_handle(handle_), &size))
        _fail("Could not read", path_);
    return static_cast<std::uint64_t>(size.QuadPart);
}

FileIdentity PartialFile::identity() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(_handle(handle_), &info))
        _fail("Could not read", path_);
    return _identity_of(info);
}

void PartialFile::sync_data() const {
    if (!::FlushFileBuffers(_handle(handle_)))
        _fail("Could not save", path_);
}

void PartialFile::sync() {
    if (!::FlushFileBuffers(_handle(handle_)))
        _fail("Could not save", path_);
}

void PartialFile::close() {
    const std::intptr_t handle = handle_;
    handle_ = -1;
    if (handle != -1 && !::CloseHandle(_handle(handle)))
        _fail("Could not write", path_);
}

// NTFS keeps its folder entries in its journal, and a rename through a handle is written through.
void sync_folder(const std::filesystem::path&) {}

detail::OpenFolder::OpenFolder(const std::filesystem::path& folder) : path_(folder) {}

detail::OpenFolder::~OpenFolder() = default;

std::filesystem::path detail::OpenFolder::name_for(const std::filesystem::path& path) const {
    return path;
}

void detail::OpenFolder::sync() const {}

bool detail::rename_without_replacing(const std::filesystem::path& from,
                                      const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
        return false;
    _fail("Could not rename", from, error);
}

bool detail::move_open_file(const PartialFile& file, std::intptr_t,
                            const std::filesystem::path& name) {
    if (file_identity(file.path()) != file.identity()) {
        throw std::runtime_error("The partial file " + path_text(file.path()) +
                                 " was replaced while it was written; it is not given a name.");
    }
    // Renamed through its own handle: the file that was written and checked gets the name.
    const std::wstring& target = name.native();
    std::vector<std::uint8_t> block(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(block.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, target.c_str(), target.size() * sizeof(wchar_t));
    if (::SetFileInformationByHandle(_handle(file.native_handle()), FileRenameInfo, info,
                                     static_cast<DWORD>(block.size())))
        return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
        return false;
    _fail("Could not rename", file.path(), error);
}

}  // namespace velorin
