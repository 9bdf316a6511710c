// SPDX-License-Identifier: Apache-2.0
#include "relay/updates.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "relay/update_digests.hpp"
#include "velorin/common/c_handle.hpp"

namespace velorin::relay {
namespace {

// Finds the newest published file in a platform's folder and offers it either as a description
// with digests or as an open descriptor. Both lookups scan the folder afresh through Impl::newest,
// which parses the names, compares the versions and opens the winner. latest passes that
// descriptor to the digest store under a key for the file's version and answers preparing until
// the worker is done; open_latest hands it to the caller. The signing key is loaded once, at
// construction.
constexpr std::size_t MAX_PLATFORM_LENGTH = 32;
constexpr std::size_t MAX_VERSION_LENGTH = 64;
constexpr std::size_t MAX_EXTENSION_LENGTH = 16;

using PkeyHandle = CHandle<EVP_PKEY, EVP_PKEY_free>;

bool _is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool _is_alnum(char c) {
    return _is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The part's leading digits without leading zeros, so that numbers of any length compare as
// text: first by length, then digit by digit.
std::string_view _number_of(std::string_view part) {
    std::size_t end = 0;
    while (end < part.size() && _is_digit(part[end])) {
        ++end;
    }
    std::size_t start = 0;
    while (start < end && part[start] == '0') {
        ++start;
    }
    // For "007" start is 2 and end is 3, which gives "7"; "000" and "beta" both give an empty
    // view, which stands for 0.
    return part.substr(start, end - start);
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// views point into the text behind version, which must outlive them.
std::vector<std::string_view> _parts(std::string_view version) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = version.find('.', start);
        parts.push_back(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

PkeyHandle _load_signing_key(const std::string& file) {
    FileHandle in(std::fopen(file.c_str(), "rb"));
    if (!in) {
        throw std::runtime_error("cannot open the update signing key " + file);
    }
    PkeyHandle key(PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key) {
        throw std::runtime_error("the update signing key " + file + " is not a PEM private key");
    }
    // Refused at construction, because _signature signs in the Ed25519 way and accepts a result of
    // exactly 64 bytes.
    if (EVP_PKEY_is_a(key.get(), "ED25519") != 1) {
        throw std::runtime_error("the update signing key " + file + " is not an Ed25519 key");
    }
    return key;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
    const auto left = _parts(a);
    const auto right = _parts(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const std::string_view x = i < left.size() ? _number_of(left[i]) : std::string_view{};
        const std::string_view y = i < right.size() ? _number_of(right[i]) : std::string_view{};
        // Without leading zeros the longer number is the larger. For "1.10" against "1.9" the
        // second parts have 2 digits and 1, so the result is 1 before any digits are compared.
        if (x.size() != y.size()) {
            return x.size() < y.size() ? -1 : 1;
        }
        if (const int order = x.compare(y); order != 0) {
            return order < 0 ? -1 : 1;
        }
    }
    return 0;
}

std::optional<std::string> update_file_version(std::string_view file_name) {
    const std::string_view prefix = UPDATE_FILE_PREFIX;
    if (!file_name.starts_with(prefix)) {
        return std::nullopt;
    }
    const std::string_view rest = file_name.substr(prefix.size());
    // The version runs over digits and dots; a last dot followed by letters opens the extension.
    std::size_t end = 0;
    while (end < rest.size() && (_is_digit(rest[end]) || rest[end] == '.')) {
        ++end;
    }
    std::string_view version = rest.substr(0, end);
    std::string_view extension = rest.substr(end);
    // In "1.2.exe" the scan stops after "1.2.", so the last dot moves over and leaves "1.2" and
    // ".exe". In "1.2." no extension follows, the dot stays, and the empty last part is refused
    // below.
    if (version.ends_with('.') && !extension.empty()) {
        version.remove_suffix(1);
        extension = rest.substr(version.size());
    }
    if (version.empty() || version.size() > MAX_VERSION_LENGTH) {
        return std::nullopt;
    }
    for (const auto part : _parts(version)) {
        if (part.empty()) {
            return std::nullopt;
        }
    }
    // The one character beyond the limit is the leading dot. A second dot, as in ".exe.part", is
    // not alphanumeric and rules the name out.
    if (!extension.empty() &&
        (extension.size() < 2 || extension.size() > MAX_EXTENSION_LENGTH + 1 ||
         extension[0] != '.' || !std::all_of(extension.begin() + 1, extension.end(), _is_alnum))) {
        return std::nullopt;
    }
    return std::string(version);
}

// Neither a dot nor a slash passes, which lets newest hand the text to openat as a single folder
// name.
bool is_platform_name(std::string_view text) {
    return !text.empty() && text.size() <= MAX_PLATFORM_LENGTH &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return _is_digit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
           });
}

// A descriptor closed when it goes out of scope.
struct Descriptor {
    explicit Descriptor(int opened) : fd(opened) {}
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Gives up ownership: fd becomes -1, so the destructor closes nothing and the caller must
    // close the result.
    int release() { return std::exchange(fd, -1); }
    int fd;
};

struct UpdateCatalog::Impl {
    explicit Impl(EVP_PKEY* key) : digests(key) {}

    struct Newest {
        Status status;
        std::string version;
        std::string file_name;
        int descriptor = -1;  // open when found
        std::uint64_t size = 0;
    };

    // The newest update file of `platform`, opened; neither the platform folder nor the file may
    // be a link.
    Newest newest(std::string_view platform) const {
        if (folder.empty() || !is_platform_name(platform)) {
            return {Status::unknown_platform, {}, {}};
        }
        // Opened without O_NOFOLLOW, so the updates folder itself may be a link. If this open
        // fails, the platform counts as unknown.
        const Descriptor root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        Descriptor listing(root.fd < 0 ? -1
                                       : ::openat(root.fd, std::string(platform).c_str(),
                                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (listing.fd < 0) {
            return {Status::unknown_platform, {}, {}};
        }
        const int platform_fd = listing.fd;
        // fdopendir takes over the descriptor, so listing lets go of it first and closedir closes
        // it at the end; platform_fd stays usable until then. When fdopendir fails it takes
        // nothing over, hence the explicit close.
        DIR* entries = ::fdopendir(listing.release());
        if (entries == nullptr) {
            ::close(platform_fd);
            return {Status::unknown_platform, {}, {}};
        }
        std::optional<std::pair<std::string, std::string>> best;  // version, name
        while (const dirent* entry = ::readdir(entries)) {
            const std::string name = entry->d_name;
            const auto version = update_file_version(name);
            struct stat file {};
            if (!version || ::fstatat(platform_fd, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(file.st_mode)) {
                continue;
            }
            // Ties go to the smaller name, so the choice never depends on the listing order.
            const int order = best ? compare_versions(*version, best->first) : 1;
            // "VelorinClient-1.2.exe" and "VelorinClient-1.2.0.exe" tie as versions; the second is
            // chosen, because "0" sorts before "e".
            if (order > 0 || (order == 0 && name < best->second)) {
                best = std::pair(*version, name);
            }
        }
        Newest found{Status::nothing_published, {}, {}};
        if (best) {
            Descriptor file(
                ::openat(platform_fd, best->second.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened {};
            // The entry may have been replaced since it was listed, so its type is tested again
            // and its size taken from the opened file. On failure the answer stays
            // nothing_published and no older file is tried.
            if (file.fd >= 0 && ::fstat(file.fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
                found = {Status::found, best->first, best->second, file.release(),
                         static_cast<std::uint64_t>(opened.st_size)};
            }
        }
        ::closedir(entries);
        return found;
    }

    std::filesystem::path folder;
    // Declared before digests and so destroyed after it: the worker is joined before the key it
    // signs with is freed.
    PkeyHandle signing_key;
    mutable UpdateDigests digests;
};

UpdateCatalog::UpdateCatalog(std::filesystem::path folder, const std::string& signing_key_file) {
    PkeyHandle key;
    if (!signing_key_file.empty()) {
        key = _load_signing_key(signing_key_file);
    }
    // digests keeps the raw pointer; moving the handle into signing_key below changes the owner,
    // not the key object.
    impl_ = std::make_unique<Impl>(key.get());
    impl_->folder = std::move(folder);
    impl_->signing_key = std::move(key);
}

UpdateCatalog::~UpdateCatalog() = default;

bool UpdateCatalog::signs() const {
    return impl_->signing_key != nullptr;
}

void UpdateCatalog::set_digest_listener(std::function<void(const std::string&)> listener) {
    impl_->digests.set_listener(std::move(listener));
}

UpdateCatalog::Lookup UpdateCatalog::latest(std::string_view platform) const {
    Impl::Newest newest = impl_->newest(platform);
    if (newest.status != Status::found) {
        return {newest.status, {}, {}};
    }
    // Closed on return even while the digest is under way, since the worker reads its own
    // duplicate.
    const Descriptor file(newest.descriptor);
    // Taken from the open descriptor, not the name, so a file renamed into place meanwhile cannot
    // lend its key to this one.
    const std::string key = file_version_key(file.fd);
    const auto digest = impl_->digests.find_or_start(key, file.fd, newest.size);
    if (!digest) {
        return {Status::preparing, {}, key};
    }
    if (digest->failed) {
        return {Status::unreadable, {}, {}};
    }
    return {Status::found,
            PublishedUpdate{newest.version, newest.file_name, digest->sha256, digest->signature},
            {}};
}

UpdateCatalog::OpenFile UpdateCatalog::open_latest(std::string_view platform) const {
    // Scans again without waiting for a digest, so the file can be newer than the one an earlier
    // latest described. Unless the status is found, descriptor is -1 and size is 0.
    const Impl::Newest newest = impl_->newest(platform);
    return {newest.status, newest.file_name, newest.descriptor, newest.size};
}

}  // namespace velorin::relay
