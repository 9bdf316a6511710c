// SPDX-License-Identifier: Apache-2.0
#pragma once

// Room kept on a store's disk for the writes that free space. A file of RESERVE_BYTES beside the
// database is made while the disk has room; when the disk fills up, deleting a chunk still has
// to write (the journal grows before anything is freed), so the file is given up to let those
// writes through, and made again once the disk has room for it and a little more.

#include <cstdint>
#include <filesystem>
#include <mutex>

namespace velorin::relay {

class DiskReserve {
  public:
    static constexpr std::uint64_t RESERVE_BYTES = 8 * 1024 * 1024;

    // Makes the file at `path` when there is room for it; a disk already full is no error.
    explicit DiskReserve(std::filesystem::path path);

    // Deletes the file; false when there was none to give up.
    bool release();
    // Makes the file again when it was given up and the disk has room for it and as much again.
    void restore();

    // Free bytes on the file's disk, for this process.
    std::uint64_t free_disk_bytes() const;

  private:
    bool _make();

    const std::filesystem::path path_;
    std::mutex mutex_;
    bool held_ = false;
};

}  // namespace velorin::relay
