// SPDX-License-Identifier: Apache-2.0
#pragma once

// The partial file of a download, opened so that a symbolic link, a folder or any other
// non-regular file planted under its name is refused instead of written through, held by one
// download at a time, and made durable before its chunks leave the relay; and the move that
// gives the finished file (the very file that was written and checked) its final name without
// replacing anything.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>

#include "velorin/common/encoding.hpp"

namespace velorin {

// Which file a name or an open file is: the same identity means the same file.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what `path` names, links not followed; no value when nothing is there.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Another download (in this process or another) holds the partial file.
class PartialFileBusy : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class PartialFile {
  public:
    // Makes a new empty file at `path`, never opening one that exists: no value when something
    // already has the name. The new file is held (see open_append).
    static std::optional<PartialFile> create_new(const std::filesystem::path& path);
    // Opens for reading and appending, creating the file when it does not exist, and holds it:
    // while it is open no other download opens it (PartialFileBusy). Throws std::runtime_error
    // when the path names a link, a folder or another non-regular file, or cannot be opened.
    static PartialFile open_append(const std::filesystem::path& path);
    // Opens an existing regular file for reading, with the same refusals; holds nothing.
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
    // Fills `buffer` as far as the file allows, from where the last read ended; 0 at the end.
    std::size_t read(std::span<std::uint8_t> buffer);
    // Fills `buffer` from `offset` on, as far as the file allows (what is stored there, not
    // what was meant to be written).
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> buffer);
    // The file's length as the file system has it.
    std::uint64_t size() const;
    FileIdentity identity() const;
    // Makes the written bytes durable (they survive a power cut once this returns); sync()
    // also the file's own metadata. sync_data may run on another thread while this one appends:
    // it covers at least what was appended before it began.
    void sync_data() const;
    void sync();
    // Closes and reports a failure of the close; the destructor closes quietly.
    void close();

    const std::filesystem::path& path() const { return path_; }
    // A file descriptor, or a HANDLE on Windows; -1 when closed.
    std::intptr_t native_handle() const { return handle_; }

  private:
    PartialFile(std::intptr_t handle, std::filesystem::path path)
        : handle_(handle), path_(std::move(path)) {}

    std::intptr_t handle_;
    std::filesystem::path path_;
};

// Gives the finished, still open `file` the name `chosen` in its own folder, which an earlier
// unique_path(wanted) found free; when a file took that name since, the next free name for
// `wanted` instead. Nothing is ever replaced, and the name goes to the open file itself: when
// its partial name no longer names it (something was swapped in), the move is refused. The new
// name is durable once this returns. Returns the name the file got.
std::filesystem::path move_to_free_name(const PartialFile& file,
                                        const std::filesystem::path& wanted,
                                        std::filesystem::path chosen);

// Makes the entries of `folder` (files made, renamed or removed in it) durable; nothing where
// the platform keeps them durable by itself.
void sync_folder(const std::filesystem::path& folder);

namespace detail {

// A folder held open for moves into it: a descriptor on POSIX systems, only its path on Windows.
class OpenFolder {
  public:
    // Throws std::runtime_error when the folder cannot be opened.
    explicit OpenFolder(const std::filesystem::path& folder);
    ~OpenFolder();
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    std::intptr_t handle() const { return handle_; }
    // What move_open_file takes as the name of `path`, which lies in this folder.
    std::filesystem::path name_for(const std::filesystem::path& path) const;
    // sync_folder for this folder.
    void sync() const;

  private:
    std::filesystem::path path_;
    std::intptr_t handle_ = -1;
};

// Renames `from` to `to` unless something exists at `to`: then returns false and changes
// nothing. Throws std::runtime_error on any other failure.
bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives the open `file` the further name `name` in the folder open as `folder` (a descriptor;
// unused on Windows, where `name` is a whole path) and takes its partial name away when that
// still names it; false, changing nothing, when `name` is taken. Throws std::runtime_error when
// the partial name no longer names the file, and on any other failure.
bool move_open_file(const PartialFile& file, std::intptr_t folder,
                    const std::filesystem::path& name);

}  // namespace detail
}  // namespace velorin
