#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Where a downloaded update goes, the script that installs it, and whether this run can be
// updated in place.
namespace velorin {

// "VelorinClient-{version}.exe" with every character of `version` that is not a Unicode letter or
// number (categories L and N) and not ".", "_" or "-" replaced by "_". An empty version stands
// for APP_VERSION.
std::string _update_file_name(std::string_view version);

// {base}/VelorinTransfer/updates/{_update_file_name(version)}, base being LOCALAPPDATA when it is
// set and not empty, otherwise the home folder.
std::filesystem::path _update_download_path(std::string_view version);

// The updater script beside the download: the same name with the extension ".cmd".
std::filesystem::path _updater_script_path(const std::filesystem::path& update_path);

// The updater script's text: 15 lines joined by CR LF, no line break after the last. It waits for
// process `pid` to end, copies `update_path` over `current_exe`, starts it and deletes the
// download and itself. A "%" in a path is written as "%%" so that the command interpreter reads
// the path itself rather than expanding it. Throws std::invalid_argument for a path holding a
// double quote, CR, LF or NUL, which would break out of the script's quoting.
std::string _updater_script(std::string_view update_path, std::string_view current_exe,
                            std::uint64_t pid);

// A run is packaged (its executable may be replaced by an update) when it is a Windows build
// whose executable lies outside the build folder it was compiled in. A run from the build tree,
// and every run on another system (the published update is a Windows program), is a development
// run: the update is only saved.
bool _is_frozen_app();
// The rule itself: `executable` is known and does not lie inside `build_folder`.
bool _is_frozen_app(const std::filesystem::path& executable,
                    const std::filesystem::path& build_folder);

}  // namespace velorin
