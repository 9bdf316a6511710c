// SPDX-License-Identifier: Apache-2.0
#pragma once

// The partial file of a download, opened so that a symbolic link, a folder or any other
// non-regular file planted under its name is refused instead of written through, and the move
// that gives the finished file its final name without replacing anything.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "velorin/common/encoding.hpp"

namespace velorin {

class PartialFile {
  public:
    // Opens for appending, creating the file when it does not exist. Throws std::runtime_error
    // when the path names a link, a folder or another non-regular file, or cannot be opened.
    static PartialFile open_append(const std::filesystem::path& path);
    // Opens an existing regular file for reading, with the same refusals.
    static PartialFile open_read(const std::filesystem::path& path);

    PartialFile(PartialFile&& other) noexcept;
    PartialFile& operator=(PartialFile&& other) = delete;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile();

    // Writes every byte straight to the operating system (no buffering in this process). A
    // failed append leaves the file at its length before the call, so a resume never meets part
    // of a chunk.
    void append(ByteView data);
    // Cuts the file to its first `length` bytes.
    void truncate(std::uint64_t length);
    // Fills `buffer` as far as the file allows; 0 at the end of the file.
    std::size_t read(std::span<std::uint8_t> buffer);
    // Closes and reports a failure of the close; the destructor closes quietly.
    void close();

  private:
    PartialFile(std::intptr_t handle, std::filesystem::path path)
        : handle_(handle), path_(std::move(path)) {}

    std::intptr_t handle_;  // a file descriptor, or a HANDLE on Windows; -1 when closed
    std::filesystem::path path_;
};

// Gives the finished file `from` the name `chosen`, which an earlier unique_path(wanted) found
// free; when a file took that name since, the next free name for `wanted` instead. Nothing is
// ever replaced. Returns the name the file got.
std::filesystem::path move_to_free_name(const std::filesystem::path& from,
                                        const std::filesystem::path& wanted,
                                        std::filesystem::path chosen);

namespace detail {

// Renames `from` to `to` unless something exists at `to`: then returns false and changes
// nothing. Throws std::runtime_error on any other failure.
bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace detail
}  // namespace velorin
