// SPDX-License-Identifier: Apache-2.0
#pragma once

// Published client updates. The updates folder holds one folder per platform ("windows",
// "linux", ...), and each holds update files named "VelorinClient-{version}{ext}", {version}
// being whole numbers joined by "." and {ext} empty or "." with letters and digits (".exe").
// The newest version by numeric comparison of its dotted parts is the published one; any other
// name (a "VelorinClient-1.2.exe.part" still being copied, for one) is ignored, so publishing is
// a copy under another name followed by a rename.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velorin::relay {

inline constexpr const char* UPDATE_FILE_PREFIX = "VelorinClient-";

struct PublishedUpdate {
    std::string version;
    std::string file_name;
    std::string sha256;     // lower-case hex of the file
    std::string signature;  // b64e of the detached Ed25519 signature; empty when not signing
};

// -1, 0 or 1 as `a` is older than, equal to or newer than `b`. Each dotted part counts by its
// leading digits (none counts as 0) and missing parts count as 0, so "1.2" equals "1.2.0".
int compare_versions(std::string_view a, std::string_view b);

// The version of a file name of the published form; nothing for any other name.
std::optional<std::string> update_file_version(std::string_view file_name);

// Lower-case letters, digits, "-" and "_", 1 to 32 characters: a name that can only ever be one
// folder below the updates folder.
bool is_platform_name(std::string_view text);

// The updates folder is read without following a symbolic link below it: a link in place of a
// platform folder or an update file is passed over, so nothing outside the folder is served.
class UpdateCatalog {
  public:
    // `signing_key_file` is a PEM Ed25519 private key, or empty for unsigned manifests. Throws
    // std::runtime_error when the key does not load or is not Ed25519.
    UpdateCatalog(std::filesystem::path folder, const std::string& signing_key_file);
    ~UpdateCatalog();  // waits for digests under way, which stop early
    UpdateCatalog(const UpdateCatalog&) = delete;
    UpdateCatalog& operator=(const UpdateCatalog&) = delete;

    bool signs() const;

    // Called with a digest key (see Lookup) whenever that digest is worked out; set once, before
    // the first lookup.
    void set_digest_listener(std::function<void(const std::string& digest_key)> listener);

    enum class Status { found, unknown_platform, nothing_published, preparing, unreadable };
    struct Lookup {
        Status status;
        PublishedUpdate update;  // set when found
        std::string digest_key;  // set when preparing: the digest the caller waits for
    };
    // The newest update of `platform` with its digest (and signature). The digest is worked out
    // once per version of the file, by one thread, reading the file in blocks; until it is
    // known the answer is `preparing`, for every request that asks meanwhile.
    Lookup latest(std::string_view platform) const;

    struct OpenFile {
        Status status;  // found, unknown_platform or nothing_published
        std::string file_name;
        int descriptor = -1;  // the caller's to close
        std::uint64_t size = 0;
    };
    // The newest update's file, opened for reading.
    OpenFile open_latest(std::string_view platform) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velorin::relay
