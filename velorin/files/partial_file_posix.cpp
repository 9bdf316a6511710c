// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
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

std::intptr_t _open_regular(const std::filesystem::path& path, int flags) {
    // O_NONBLOCK keeps a planted FIFO from blocking the open; it is refused just below.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        const int error = errno;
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

}  // namespace

PartialFile PartialFile::open_append(const std::filesystem::path& path) {
    return PartialFile(_open_regular(path, O_WRONLY | O_APPEND | O_CREAT), path);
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
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t got =
            ::read(static_cast<int>(handle_), buffer.data() + done, buffer.size() - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            _fail("Could not read", path_, errno);
        }
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void PartialFile::close() {
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        _fail("Could not write", path_, errno);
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

}  // namespace velorin
