// SPDX-License-Identifier: Apache-2.0
#include "client_gui/system/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_gui/system/user_folders.hpp"

namespace velorin {
namespace {

// The error comes in as an argument so that errno is read before building the message, which could
// change it.
[[noreturn]] void _fail(const std::filesystem::path& path, int error) {
    throw std::runtime_error("Could not write " + path_text(path) + ": " + std::strerror(error));
}

// Closes the descriptor and removes the temporary file unless the write was committed.
class TemporaryFile {
  public:
    TemporaryFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
    // A copy would close the same descriptor and unlink the same file a second time.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0)
            ::close(fd_);
        // Separate from the descriptor check: when the rename fails, the descriptor is already
        // closed but the file must still go.
        if (!committed_)
            ::unlink(name_.c_str());
    }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    int close() {
        const int result = ::close(fd_);
        // Cleared even when close fails, because the system may reuse the number and the
        // destructor must not close someone else's file.
        fd_ = -1;
        return result;
    }
    void commit() { committed_ = true; }

  private:
    std::string name_;
    int fd_;
    bool committed_ = false;
};

void _sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;  // the rename already happened; only its durability is at stake
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view data) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string pattern = (folder / (path.filename().string() + ".tmp-XXXXXX")).string();
    // mkostemp replaces the X's in place, so it needs a writable, null-terminated buffer;
    // afterwards that buffer holds the real name.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        _fail(path, errno);
    TemporaryFile temporary(name.data(), fd);

    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t result = ::write(fd, data.data() + written, data.size() - written);
        if (result < 0) {
            // A signal arrived before anything was written, so the same range is tried again.
            if (errno == EINTR)
                continue;
            _fail(path, errno);
        }
        // A write may take fewer bytes than asked: if 4 of 10 go out, the next pass starts at
        // offset 4.
        written += static_cast<std::size_t>(result);
    }
    // The data must be on disk before the rename, or a crash could leave the new name on
    // incomplete contents.
    if (::fsync(fd) != 0)
        _fail(path, errno);
    if (temporary.close() != 0)
        _fail(path, errno);
    if (::rename(temporary.name().c_str(), path.c_str()) != 0)
        _fail(path, errno);
    // From here the temporary name is gone, and the destructor must not unlink it.
    temporary.commit();
    _sync_folder(folder);
}

}  // namespace velorin
