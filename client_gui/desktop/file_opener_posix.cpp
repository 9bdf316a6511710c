// SPDX-License-Identifier: Apache-2.0
#include "client_gui/desktop/file_opener.hpp"

#include <system_error>

#include <QCoreApplication>
#include <QProcess>
#include <QString>

#ifdef __APPLE__
#include <QDesktopServices>
#include <QUrl>
#endif

#include "client_gui/system/user_folders.hpp"

namespace velorin {
namespace {

#ifndef __APPLE__
// xdg-open's exit statuses (xdg-utils): 1 bad arguments, 2 a file that is not there, 3 no tool
// for the job, 4 the tool failed.
std::string _xdg_open_problem(int status) {
    switch (status) {
        case 2:
            return "it does not exist or cannot be read.";
        case 3:
            return NO_OPENER;
        case 4:
            return "the program that opens it failed.";
        default:
            return "the desktop's opener (xdg-open) ended with status " + std::to_string(status) +
                   ".";
    }
}

// Runs xdg-open on the path without waiting for it. xdg-open may stay until the program it
// started ends, so its answer is taken whenever it comes, and the process object lives until
// then (on the application, never on a window that may go first).
bool _xdg_open(const std::filesystem::path& path, OpenFailed failed) {
    auto* opener = new QProcess(QCoreApplication::instance());
    opener->setProgram(QStringLiteral("xdg-open"));
    opener->setArguments({QString::fromStdString(path_text(path))});
    opener->setStandardInputFile(QProcess::nullDevice());
    opener->setStandardOutputFile(QProcess::nullDevice());
    opener->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(opener, &QProcess::finished, opener,
                     [opener, failed = std::move(failed)](int status, QProcess::ExitStatus exit) {
                         if (failed && (exit != QProcess::NormalExit || status != 0)) {
                             failed(exit == QProcess::NormalExit
                                        ? _xdg_open_problem(status)
                                        : "the desktop's opener (xdg-open) crashed.");
                         }
                         opener->deleteLater();
                     });
    opener->start();
    if (!opener->waitForStarted()) {
        delete opener;
        return false;
    }
    return true;
}
#endif

}  // namespace

bool open_with_desktop(const std::filesystem::path& path, OpenFailed failed) {
#ifdef __APPLE__
    (void)failed;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path_text(path))));
#else
    return _xdg_open(path, std::move(failed));
#endif
}

bool reveal_in_file_manager(const std::filesystem::path& absolute, OpenFailed failed) {
#ifdef __APPLE__
    (void)failed;
    return QProcess::startDetached(
        QStringLiteral("open"),
        {QStringLiteral("-R"), QString::fromStdString(path_text(absolute))});
#else
    // The desktop's openers take no "select this file": show the folder it is in.
    std::error_code error;
    const bool file = std::filesystem::is_regular_file(absolute, error);
    return open_with_desktop(file ? absolute.parent_path() : absolute, std::move(failed));
#endif
}

}  // namespace velorin
