// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "velorin/files/safe_filename.hpp"
#include "velorin/files/tree_move.hpp"

namespace velorin::detail {
namespace {

namespace fs = std::filesystem;

// Files a received file into its folder tree by holding an open descriptor for each level, from
// the destination down, and working relative to those descriptors instead of by whole paths. Each
// FolderHandle owns one descriptor and closes it when destroyed; -1 marks a handle that owns
// nothing. Because a step starts from the folder already open, replacing a folder's name meanwhile
// does not redirect later steps. The top folder has to exist before move_into_tree, which opens it
// without creating it.
class FolderHandle {
  public:
    explicit FolderHandle(int fd) : fd_(fd) {}
    FolderHandle(FolderHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FolderHandle& operator=(FolderHandle&& other) noexcept {
        // The swap hands the old descriptor to `other`, whose destructor closes it.
        std::swap(fd_, other.fd_);
        return *this;
    }
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

[[noreturn]] void _fail(const std::string& what, const std::string& shown, int error) {
    throw std::runtime_error(what + " " + shown + ": " + std::strerror(error));
}

// The folder `name` inside `parent`, never through a link.
FolderHandle _open_level(const FolderHandle& parent, const std::string& name,
                         const std::string& shown) {
    const int fd =
        ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Systems differ in which of the two errors they give for a link here, so both lead to the
        // refusal.
        if (errno == ELOOP || errno == ENOTDIR)
            throw std::runtime_error("Refusing to store into " + shown +
                                     ": it is a link or not a folder.");
        _fail("Could not open", shown, errno);
    }
    return FolderHandle(fd);
}

void _sync_level(const FolderHandle& level) {
    while (::fsync(level.fd()) != 0) {
        // A signal cut the call short, so it is repeated.
        if (errno == EINTR)
            continue;
        if (errno == EINVAL || errno == EROFS)
            return;  // a file system that takes no fsync of a folder
        _fail("Could not save", "a received folder", errno);
    }
}

FolderHandle _open_destination(const fs::path& destination) {
    // No O_NOFOLLOW here: the destination itself may be a link, unlike the levels below it.
    FolderHandle root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd() < 0)
        _fail("Could not open", path_text(destination), errno);
    return root;
}

}  // namespace

std::size_t max_path_length() {
    // PATH_MAX counts the terminating null as well.
    return PATH_MAX - 1;
}

bool make_top_folder(const fs::path& destination, const std::string& name) {
    const FolderHandle root = _open_destination(destination);
    if (::mkdirat(root.fd(), name.c_str(), 0777) == 0)
        return true;
    // A taken name is an ordinary answer, which lets the caller try the next one; other errors
    // throw.
    if (errno != EEXIST)
        _fail("Could not create", path_text(destination / utf8_path(name)), errno);
    return false;
}

fs::path move_into_tree(const fs::path& destination, const std::string& top, const TreePlace& place,
                        const PartialFile& file) {
    const NameLimit limit{255, 255};
    fs::path where = destination / utf8_path(top);
    // Every level from the destination down: each is made durable once the file is in place.
    std::vector<FolderHandle> levels;
    levels.push_back(_open_destination(destination));
    levels.push_back(_open_level(levels.back(), top, path_text(where)));
    // Starts at 1 because `top` stands in for folders[0]: with folders "photos", "2024" and top
    // "photos (1)" the file goes to "photos (1)/2024".
    for (std::size_t i = 1; i < place.folders.size(); ++i) {
        const std::string& name = place.folders[i];
        where /= utf8_path(name);
        // An existing entry is accepted here, since earlier files of the tree may have made it;
        // _open_level then refuses it if it is a link or no folder.
        if (::mkdirat(levels.back().fd(), name.c_str(), 0777) != 0 && errno != EEXIST)
            _fail("Could not create", path_text(where), errno);
        FolderHandle next = _open_level(levels.back(), name, path_text(where));
        levels.push_back(std::move(next));
    }
    for (int n = 0; n <= MAX_NUMBERED_NAMES; ++n) {
        const std::string name = numbered_name(place.filename, n, limit);
        if (!move_open_file(file, levels.back().fd(), name))
            continue;
        // From the deepest folder up to the destination, so the new name and the entries of newly
        // made folders are all saved before the path is returned.
        for (auto level = levels.rbegin(); level != levels.rend(); ++level)
            _sync_level(*level);
        return where / utf8_path(name);
    }
    throw std::runtime_error("Too many files named like " + place.filename);
}

}  // namespace velorin::detail
