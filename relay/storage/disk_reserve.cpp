// SPDX-License-Identifier: Apache-2.0
#include "relay/storage/disk_reserve.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace velorin::relay {
namespace {

// Space is asked of the folder because the reserve file itself may not exist; a bare file name
// falls back to ".". A failed statvfs counts as 0 bytes, so restore() then leaves the reserve
// unmade.
std::uint64_t _free_bytes(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    struct statvfs stats {};
    if (::statvfs(folder.c_str(), &stats) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize;
}

}  // namespace

// Whatever lies at the path is removed first, so held_ speaks only of the file made here.
DiskReserve::DiskReserve(std::filesystem::path path) : path_(std::move(path)) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    std::lock_guard lock(mutex_);
    held_ = _make();
}

bool DiskReserve::release() {
    std::lock_guard lock(mutex_);
    if (!held_) {
        return false;
    }
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    held_ = false;
    return true;
}

void DiskReserve::restore() {
    std::lock_guard lock(mutex_);
    // With a reserve of 8 MiB this waits for 16 MiB free, so making the file does not at once fill
    // the disk again.
    if (!held_ && _free_bytes(path_) >= 2 * RESERVE_BYTES) {
        held_ = _make();
    }
}

std::uint64_t DiskReserve::free_disk_bytes() const {
    return _free_bytes(path_);
}

// Under mutex_.
bool DiskReserve::_make() {
    const int fd =
        ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    // Blocks really taken, not a sparse file that costs nothing until written.
    const bool made = ::posix_fallocate(fd, 0, static_cast<off_t>(RESERVE_BYTES)) == 0;
    ::close(fd);
    // A failed allocation can leave a file behind; release() would not delete it while held_ is
    // false.
    if (!made) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    return made;
}

}  // namespace velorin::relay
