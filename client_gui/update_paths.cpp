/*
 * Names an update's download, writes the text of the command script that installs it and decides
 * whether the running program may be replaced. The version becomes a file name, the file name
 * becomes the download path, and the script's path is derived from that. The script text takes the
 * download, the executable and a process number, and both paths pass through _script_path before
 * they are put in. The functions share no state and only return values; saving and starting the
 * script is left to the caller.
 */
#include "client_gui/update_paths.hpp"

#include <QChar>
#include <QList>
#include <QString>

#include <stdexcept>
#include <system_error>

#include "client_gui/process_info.hpp"
#include "client_gui/user_folders.hpp"
#include "client_gui/user_text.hpp"
#include "velorin/version.hpp"

namespace velorin {
namespace {

// One line of the script with `path` put between its quotes.
std::string _script_path(std::string_view path) {
    // A double quote would end the quoted assignment and a line break would begin a new command.
    // The explicit length keeps the NUL in the set.
    if (path.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string_view::npos)
        throw std::invalid_argument("The path cannot be written into the updater script: " +
                                    std::string(path));
    std::string escaped;
    for (const char c : path) {
        escaped += c;
        // In a script "%%" stands for one percent sign, so a folder "100% new" is written as
        // "100%% new" and SRC or DST receives the real name. A single "%" could be taken as the
        // start of a variable.
        if (c == '%')
            escaped += '%';
    }
    return escaped;
}

}  // namespace

std::string _update_file_name(std::string_view version) {
    if (version.empty())
        version = APP_VERSION;
    // fromUtf8 turns bytes that are not UTF-8 into U+FFFD, which is then replaced like any symbol.
    const QString text = QString::fromUtf8(version.data(), static_cast<qsizetype>(version.size()));
    std::u32string safe;
    for (const char32_t c : text.toUcs4()) {
        // Path separators are replaced as well, so the result stays a single file name: "1/2"
        // becomes "1_2".
        const bool kept = QChar::isLetterOrNumber(c) || c == U'.' || c == U'_' || c == U'-';
        safe += kept ? c : U'_';
    }
    const QString name = QString::fromUcs4(safe.data(), static_cast<qsizetype>(safe.size()));
    return "VelorinClient-" + name.toStdString() + ".exe";
}

std::filesystem::path _update_download_path(std::string_view version) {
    // An unset or empty LOCALAPPDATA yields no value, and the home folder takes its place.
    const std::filesystem::path base = _env_folder("LOCALAPPDATA").value_or(_home_folder());
    return base / "VelorinTransfer" / "updates" / _path_from_text(_update_file_name(version));
}

std::filesystem::path _updater_script_path(const std::filesystem::path& update_path) {
    std::filesystem::path script = update_path;
    // Only the last extension changes, so the dots inside the version stay.
    script.replace_extension(".cmd");
    return script;
}

std::string _updater_script(std::string_view update_path, std::string_view current_exe,
                            std::uint64_t pid) {
    // The wait loop stands before the copy because Windows does not let a running executable be
    // overwritten; it repeats while find still sees the process number. start takes its first
    // quoted argument as a window title, so a title precedes the path. The script deletes itself
    // last, since the interpreter reads its lines from the file as it goes.
    const std::string lines[] = {
        "@echo off",
        "setlocal",
        "set \"SRC=" + _script_path(update_path) + "\"",
        "set \"DST=" + _script_path(current_exe) + "\"",
        "set \"PID=" + std::to_string(pid) + "\"",
        ":wait",
        "tasklist /FI \"PID eq %PID%\" 2>NUL | find \"%PID%\" >NUL",
        "if not errorlevel 1 (",
        "  timeout /t 1 /nobreak >NUL",
        "  goto wait",
        ")",
        "copy /Y \"%SRC%\" \"%DST%\" >NUL",
        "start \"\" \"%DST%\"",
        "del \"%SRC%\" >NUL 2>NUL",
        "del \"%~f0\" >NUL 2>NUL",
    };
    std::string script;
    for (const std::string& line : lines) {
        // Breaks are put between lines only, so the text does not end with one.
        if (!script.empty())
            script += "\r\n";
        script += line;
    }
    return script;
}

bool _is_frozen_app() {
#ifdef _WIN32
    // The build folder is fixed at compile time, while the executable's path is asked for at run
    // time.
    return _is_frozen_app(_current_executable_path(), _path_from_text(VELORIN_BUILD_DIR));
#else
    return false;
#endif
}

bool _is_frozen_app(const std::filesystem::path& executable,
                    const std::filesystem::path& build_folder) {
    // An unknown executable cannot be replaced, so it must not pass for one outside the build
    // folder.
    if (executable.empty())
        return false;
    // Windows paths compare without regard to case; ASCII folding covers drive letters and the
    // usual spellings of the same folder.
    const auto normal = [](const std::filesystem::path& path) {
        std::error_code error;
        std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
#ifdef _WIN32
        return _path_from_text(_ascii_lower(_path_text(absolute)));
#else
        return absolute;
#endif
    };
    const std::filesystem::path relative =
        normal(executable).lexically_relative(normal(build_folder));
    // A first part of ".." means the path leaves the build folder: for C:\b, C:\b2\a.exe gives
    // ..\b2\a.exe and is outside, although the texts begin alike. An empty result, as for another
    // drive, is outside too.
    const bool inside = !relative.empty() && *relative.begin() != "..";
    return !inside;
}

}  // namespace velorin
