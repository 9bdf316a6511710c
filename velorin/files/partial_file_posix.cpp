// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "velorin/files/partial_file.hpp"
#include "velorin/files/safe_filename.hpp"

namespace velorin {
namespace {

[[noreturn]] void _fail(const std::string& what, const std::filesystem::path& path, int error) {
    throw std::runtime_error(what + " " + path_text(path) + ": " + std::strerror(error));
}

FileIdentity _identity_of(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// Advisory and per open file, so a second download of the same partial file (in this process
// or in another) is shut out while the first one holds it.
void _hold(int fd, const std::filesystem::path& path) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            throw PartialFileBusy("Another download is writing " + path_text(path) + ".");
        _fail("Could not lock", path, error);
    }
}

// -1 with errno EEXIST when `exclusive` and something has the name.
int _open_regular(const std::filesystem::path& path, int flags) {
    // O_NONBLOCK keeps a planted FIFO from blocking the open; it is refused just below.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        const int error = errno;
        if (error == EEXIST && (flags & O_EXCL) != 0)
            return -1;
        if (error == ELOOP) {
            throw std::runtime_error("Refusing to use " + path_text(path) +
                                     ": it is a symbolic link.");
        }
        _fail("Could not open", path, error);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw std::runtime_error("Refusing to use " + path_text(path) +
                                 ": it is not a regular file.");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void _sync(int fd, const std::filesystem::path& path, bool data_only) {
    while ((data_only ? ::fdatasync(fd) : ::fsync(fd)) != 0) {
        if (errno != EINTR)
            _fail("Could not save", path, errno);
    }
}

// Whether the name `path` still names `file` (links not followed).
bool _names(const std::filesystem::path& path, const PartialFile& file) {
    return file_identity(path) == file.identity();
}

// Reads until `buffer` is full or the file ends; `read_once(done)` reads once after `done`
// bytes.
template <typename ReadOnce>
std::size_t _read_fully(std::span<std::uint8_t> buffer, const std::filesystem::path& path,
                        const ReadOnce& read_once) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t got = read_once(done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            _fail("Could not read", path, errno);
        }
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    return _identity_of(info);
}

std::optional<PartialFile> PartialFile::create_new(const std::filesystem::path& path) {
    const int fd = _open_regular(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL);
    if (fd < 0)
        return std::nullopt;
    _hold(fd, path);
    return PartialFile(fd, path);
}

PartialFile PartialFile::open_append(const std::filesystem::path& path) {
    const int fd = _open_regular(path, O_RDWR | O_APPEND | O_CREAT);
    _hold(fd, path);
    return PartialFile(fd, path);
}

PartialFile PartialFile::open_read(const std::filesystem::path& path) {
    return PartialFile(_open_regular(path, O_RDONLY), path);
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = -1;
}

PartialFile::~PartialFile() {
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
}

void PartialFile::append(ByteView data) {
    const int fd = static_cast<int>(handle_);
    struct stat before {};
    if (::fstat(fd, &before) != 0)
        _fail("Could not write", path_, errno);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            // A full disk can take part of the data. Cut it off again: a torn last block makes a
            // resumed download discard every block before it, which the relay no longer has.
            while (::ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
            }
            _fail("Could not write", path_, error);
        }
        done += static_cast<std::size_t>(written);
    }
}

void PartialFile::truncate(std::uint64_t length) {
    while (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(length)) != 0) {
        if (errno != EINTR)
            _fail("Could not write", path_, errno);
    }
}

std::size_t PartialFile::read(std::span<std::uint8_t> buffer) {
    return _read_fully(buffer, path_, [&](std::size_t done) {
        return ::read(static_cast<int>(handle_), buffer.data() + done, buffer.size() - done);
    });
}

std::size_t PartialFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    return _read_fully(buffer, path_, [&](std::size_t done) {
        return ::pread(static_cast<int>(handle_), buffer.data() + done, buffer.size() - done,
                       static_cast<off_t>(offset + done));
    });
}

std::uint64_t PartialFile::size() const {
    struct stat info {};
    if (::fstat(static_cast<int>(handle_), &info) != 0)
        _fail("Could not read", path_, errno);
    return static_cast<std::uint64_t>(info.st_size);
}

FileIdentity PartialFile::identity() const {
    struct stat info {};
    if (::fstat(static_cast<int>(handle_), &info) != 0)
        _fail("Could not read", path_, errno);
    return _identity_of(info);
}

void PartialFile::sync_data() const {
    _sync(static_cast<int>(handle_), path_, true);
}

void PartialFile::sync() {
    _sync(static_cast<int>(handle_), path_, false);
}

void PartialFile::close() {
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        _fail("Could not write", path_, errno);
    }
}

void sync_folder(const std::filesystem::path& folder) {
    detail::OpenFolder(folder).sync();
}

detail::OpenFolder::OpenFolder(const std::filesystem::path& folder)
    : path_(folder), handle_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (handle_ < 0)
        _fail("Could not open", folder, errno);
}

detail::OpenFolder::~OpenFolder() {
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
}

std::filesystem::path detail::OpenFolder::name_for(const std::filesystem::path& path) const {
    return path.filename();
}

void detail::OpenFolder::sync() const {
    while (::fsync(static_cast<int>(handle_)) != 0) {
        if (errno == EINTR)
            continue;
        // Some file systems take no fsync of a folder; their entries are as durable as they get.
        if (errno == EINVAL || errno == EROFS)
            return;
        _fail("Could not save the folder", path_, errno);
    }
}

bool detail::rename_without_replacing(const std::filesystem::path& from,
                                      const std::filesystem::path& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP)
        _fail("Could not rename", from, errno);
#endif
    // Where the file system lacks that flag: a new link refuses a taken name as well.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST)
            return false;
        _fail("Could not rename", from, errno);
    }
    // The file is complete under its final name; a partial name left behind only wastes a name.
    ::unlink(from.c_str());
    return true;
}

bool detail::move_open_file(const PartialFile& file, std::intptr_t folder,
                            const std::filesystem::path& name) {
    const std::filesystem::path& partial = file.path();
    if (!_names(partial, file)) {
        throw std::runtime_error("The partial file " + path_text(partial) +
                                 " was replaced while it was written; it is not given a name.");
    }
    const int folder_fd = static_cast<int>(folder);
    // The open file itself gets the new name, whatever its partial name meanwhile names.
    const std::string self = "/proc/self/fd/" + std::to_string(file.native_handle());
    if (::linkat(AT_FDCWD, self.c_str(), folder_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        if (_names(partial, file))
            ::unlink(partial.c_str());
        return true;
    }
    if (errno == EEXIST)
        return false;
        // No /proc, or a file system without links: the partial name, just checked, is moved.
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, partial.c_str(), folder_fd, name.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP)
        _fail("Could not rename", partial, errno);
#endif
    if (::linkat(AT_FDCWD, partial.c_str(), folder_fd, name.c_str(), 0) != 0) {
        if (errno == EEXIST)
            return false;
        _fail("Could not rename", partial, errno);
    }
    ::unlink(partial.c_str());
    return true;
}

}  // namespace velorin
