// SPDX-License-Identifier: Apache-2.0
#include "client_gui/update/update_paths.hpp"

#include <QChar>
#include <QList>
#include <QString>

#include <stdexcept>
#include <system_error>

#include "client_gui/logic/user_text.hpp"
#include "client_gui/system/process_info.hpp"
#include "client_gui/system/user_folders.hpp"
#include "velorin/common/version.hpp"

namespace velorin {
namespace {

// Refuses characters that would end the quoted text or the line where the script expands the path.
void _check_script_path(const std::filesystem::path& path) {
    const std::string text = path_text(path);
    // The length 4 is given because the set contains a NUL, at which a plain string literal would
    // be cut off.
    if (text.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string::npos)
        throw std::invalid_argument("The path cannot be handed to the updater script: " + text);
}

}  // namespace

std::string update_file_name(std::string_view version) {
    if (version.empty())
        version = APP_VERSION;
    // fromUtf8 turns bytes that are not UTF-8 into U+FFFD, which is then replaced like any symbol.
    const QString text = QString::fromUtf8(version.data(), static_cast<qsizetype>(version.size()));
    std::u32string safe;
    // Going by whole code points keeps a letter outside the 16-bit range as one character instead
    // of two surrogates.
    for (const char32_t c : text.toUcs4()) {
        // Slashes, backslashes and colons become "_" too, so the version cannot add folders to the
        // download path: "2.0 beta/1" gives "VelorinClient-2.0_beta_1.exe".
        const bool kept = QChar::isLetterOrNumber(c) || c == U'.' || c == U'_' || c == U'-';
        safe += kept ? c : U'_';
    }
    const QString name = QString::fromUcs4(safe.data(), static_cast<qsizetype>(safe.size()));
    return "VelorinClient-" + name.toStdString() + ".exe";
}

std::filesystem::path update_download_path(std::string_view version) {
    const std::filesystem::path base = env_folder("LOCALAPPDATA").value_or(home_folder());
    // The name is UTF-8, so it goes through path_from_text to keep non-ASCII letters intact on
    // Windows.
    return base / "VelorinTransfer" / "updates" / path_from_text(update_file_name(version));
}

std::filesystem::path updater_script_path(const std::filesystem::path& update_path) {
    std::filesystem::path script = update_path;
    // Only the part after the last dot is replaced: "VelorinClient-1.2.3.exe" becomes
    // "VelorinClient-1.2.3.cmd".
    script.replace_extension(".cmd");
    return script;
}

UpdaterEnvironment updater_environment(const std::filesystem::path& update_path,
                                       const std::filesystem::path& current_exe) {
    // Both paths are checked before the list is built, so a caller never gets an environment with
    // one unusable path.
    _check_script_path(update_path);
    _check_script_path(current_exe);
    return {{UPDATER_SOURCE_VARIABLE, update_path}, {UPDATER_TARGET_VARIABLE, current_exe}};
}

std::string updater_script(std::uint64_t pid) {
    // The script text holds only the quoted variable name, such as "%VELORIN_UPDATER_SOURCE%"; the
    // interpreter puts the path in when the line runs. The script therefore works only if started
    // with the variables from updater_environment.
    const std::string source = std::string("\"%") + UPDATER_SOURCE_VARIABLE + "%\"";
    const std::string target = std::string("\"%") + UPDATER_TARGET_VARIABLE + "%\"";
    // find succeeds while the process is still listed, which keeps the wait loop going. TRIES then
    // counts the copies: after failures 1 to 9 the script waits a second and repeats, and after
    // the tenth it gives up. The failure variable is set before start so that the program started
    // inherits it. The source is deleted only on the copied branch, and the script deletes itself
    // last because the interpreter still reads from it.
    const std::string lines[] = {
        "@echo off",
        "setlocal",
        "set \"PID=" + std::to_string(pid) + "\"",
        ":wait",
        "tasklist /FI \"PID eq %PID%\" 2>NUL | find \"%PID%\" >NUL",
        "if not errorlevel 1 (",
        "  timeout /t 1 /nobreak >NUL",
        "  goto wait",
        ")",
        // The executable may stay locked for a moment after its process has gone. In a .cmd
        // script "set" clears the error level, so the test after copy sees copy's own result.
        "set \"TRIES=0\"",
        ":copy",
        "set /a TRIES+=1",
        "copy /Y " + source + " " + target + " >NUL 2>NUL",
        "if not errorlevel 1 goto copied",
        "if %TRIES% lss 10 (",
        "  timeout /t 1 /nobreak >NUL",
        "  goto copy",
        ")",
        std::string("set \"") + UPDATER_FAILED_VARIABLE + "=1\"",
        "start \"\" " + target,
        "goto done",
        ":copied",
        "start \"\" " + target,
        "del " + source + " >NUL 2>NUL",
        ":done",
        "del \"%~f0\" >NUL 2>NUL",
    };
    std::string script;
    for (const std::string& line : lines) {
        // The break goes before each line but the first, which leaves none at the end.
        if (!script.empty())
            script += "\r\n";
        script += line;
    }
    return script;
}

bool is_frozen_app() {
#ifdef _WIN32
    return is_frozen_app(current_executable_path(), path_from_text(VELORIN_BUILD_DIR));
#else
    return false;
#endif
}

bool is_frozen_app(const std::filesystem::path& executable,
                   const std::filesystem::path& build_folder) {
    // Without a known executable there is no target to copy over, so the run counts as a
    // development run.
    if (executable.empty())
        return false;
    // Windows paths compare without regard to case; ASCII folding covers drive letters and the
    // usual spellings of the same folder.
    const auto normal = [](const std::filesystem::path& path) {
        std::error_code error;
        // Dot parts are removed by text alone, since lexically_relative below compares the paths
        // part by part and does not look at the disk.
        std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
#ifdef _WIN32
        return path_from_text(ascii_lower(path_text(absolute)));
#else
        return absolute;
#endif
    };
    const std::filesystem::path relative =
        normal(executable).lexically_relative(normal(build_folder));
    // With the build folder C:\b, C:\b\bin\a.exe gives bin\a.exe and is inside, while
    // C:\apps\a.exe gives ..\apps\a.exe and is outside. Paths on different drives have no relative
    // form; the empty result counts as outside.
    const bool inside = !relative.empty() && *relative.begin() != "..";
    return !inside;
}

}  // namespace velorin
