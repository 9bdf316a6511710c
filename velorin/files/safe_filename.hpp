// SPDX-License-Identifier: Apache-2.0
#pragma once

// Names and places of received files. Everything a peer says about a file name goes through
// safe_filename before it becomes part of a path, so that a received file always lands directly
// inside the destination folder.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace velorin {

// The name a received file is stored under. Replaces < > : " / \ | ? *, the control characters
// U+0000 to U+001F and U+007F and the bidirectional overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069) with "_"; trims white space and then dots at both ends; an empty or blank
// result becomes "received-file". A name whose stem is a Windows device name (CON, PRN, AUX, NUL,
// COM0-9, LPT0-9, superscript digits too, any case) gets a "_" in front on every platform, so the
// stored name never depends on the receiver's system. Invalid UTF-8 is replaced by U+FFFD first.
// The result is never empty, never "." or "..", and never holds a separator.
std::string safe_filename(std::string_view name);

// `path` when nothing exists there, otherwise the first free "{stem} ({n}){suffix}" in the same
// folder for n = 1 to 999 (the suffix is the part from the last dot, unless that dot starts or
// ends the name). A name too long for the folder is cut first (fit_name), and so is the stem of
// each numbered name. Throws std::runtime_error "Too many files named like {name}" when all are
// taken.
std::filesystem::path unique_path(const std::filesystem::path& path);

// The folder joined with "{filename}.{file_id}.part", or for n of 1 or more with
// "{filename}.{file_id} ({n}).part" (a free partial name when a file that is not ours has the
// first one), the file name cut as far as needed for the whole to fit the folder's limit; both
// parts must already be safe.
std::filesystem::path partial_file_path(const std::filesystem::path& destination_dir,
                                        std::string_view filename, std::string_view file_id,
                                        int n = 0);

// Paths and UTF-8 texts, alike on every platform (std::filesystem::path::string() is not UTF-8
// on Windows).
std::filesystem::path utf8_path(std::string_view text);
std::string path_text(const std::filesystem::path& path);

// The length of every file ID (b64e of 16 bytes).
inline constexpr std::size_t FILE_ID_LENGTH = 22;

// A file ID as the protocol makes them, and so one that may become part of a path or relay URL:
// exactly FILE_ID_LENGTH characters, each of A-Z a-z 0-9 - _.
bool is_safe_file_id(std::string_view file_id);

// ---- Shared by the files of velorin/files ----
namespace detail {

// The longest file name that a folder takes, counted both ways; a name must fit both counts.
struct NameLimit {
    std::size_t utf8_bytes;
    std::size_t utf16_units;

    // Room left for a name once `reserved` ASCII characters are set aside (0 at the least).
    NameLimit less(std::size_t reserved) const;
};

// What the file system and the path functions take in `folder`: 255 bytes on POSIX systems; on
// Windows 255 UTF-16 units, or fewer when the folder's path leaves less room under MAX_PATH.
NameLimit name_limit(const std::filesystem::path& folder);

// `name` cut to fit `limit`: whole characters come off the end of the stem, the suffix (as
// unique_path splits it) stays when it leaves room for a stem, and a cut never leaves a Windows
// device name or a trailing blank or dot. A name that already fits is returned as it is.
std::string fit_name(std::string_view name, NameLimit limit);

// The most numbered names tried for one wanted name.
inline constexpr int MAX_NUMBERED_NAMES = 999;

// The n-th numbered form of `name` cut to fit `limit`: "{stem} ({n}){suffix}", the suffix split
// as unique_path splits it, or "{name} ({n})" when `keep_suffix` is false (folders); for n = 0
// the name itself, cut to fit.
std::string numbered_name(std::string_view name, int n, NameLimit limit, bool keep_suffix = true);

}  // namespace detail
}  // namespace velorin
