// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Where a downloaded update goes, the script that installs it, and whether this run can be
// updated in place.
namespace velorin {

// "VelorinClient-{version}.exe" with every character of `version` that is not a Unicode letter or
// number (categories L and N) and not ".", "_" or "-" replaced by "_". An empty version stands
// for APP_VERSION.
std::string update_file_name(std::string_view version);

// {base}/VelorinTransfer/updates/{update_file_name(version)}, base being LOCALAPPDATA when it is
// set and not empty, otherwise the home folder.
std::filesystem::path update_download_path(std::string_view version);

// The updater script beside the download: the same name with the extension ".cmd".
std::filesystem::path updater_script_path(const std::filesystem::path& update_path);

// The environment variables through which the updater script gets its paths, and the one it
// sets for the old program when the copy failed. The command interpreter reads a script in the
// console's code page but takes the environment as Unicode, so any user folder arrives intact,
// and a "%" in a variable's value is never expanded again.
inline constexpr const char* UPDATER_SOURCE_VARIABLE = "VELORIN_UPDATER_SOURCE";
inline constexpr const char* UPDATER_TARGET_VARIABLE = "VELORIN_UPDATER_TARGET";
inline constexpr const char* UPDATER_FAILED_VARIABLE = "VELORIN_UPDATER_FAILED";

// Name and value of each variable the script is started with.
using UpdaterEnvironment = std::vector<std::pair<std::string, std::filesystem::path>>;

// The download as the source and the program's executable as the target. Throws
// std::invalid_argument for a path holding a double quote, CR, LF or NUL, which would break out
// of the script's quoting.
UpdaterEnvironment updater_environment(const std::filesystem::path& update_path,
                                       const std::filesystem::path& current_exe);

// The updater script's text: ASCII lines joined by CR LF, no line break after the last. It
// waits for process `pid` to end, then copies the source over the target, trying again for up
// to 10 seconds while the target is still locked. Once the copy worked it starts the target and
// deletes the source; when it never did, it starts the old program with UPDATER_FAILED_VARIABLE
// set and keeps the source. Last it deletes itself.
std::string updater_script(std::uint64_t pid);

// A run is packaged (its executable may be replaced by an update) when it is a Windows build
// whose executable lies outside the build folder it was compiled in. A run from the build tree,
// and every run on another system (the published update is a Windows program), is a development
// run: the update is only saved.
bool is_frozen_app();
// The rule itself: `executable` is known and does not lie inside `build_folder`.
bool is_frozen_app(const std::filesystem::path& executable,
                   const std::filesystem::path& build_folder);

}  // namespace velorin
