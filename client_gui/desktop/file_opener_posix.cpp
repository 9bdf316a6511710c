// SPDX-License-Identifier: Apache-2.0
#include "client_gui/desktop/file_opener.hpp"

#include <system_error>

#ifdef __APPLE__
#include <QProcess>
#include <QString>

#include "client_gui/system/user_folders.hpp"
#endif

namespace velorin {

bool reveal_in_file_manager(const std::filesystem::path& absolute) {
#ifdef __APPLE__
    return QProcess::startDetached(
        QStringLiteral("open"),
        {QStringLiteral("-R"), QString::fromStdString(path_text(absolute))});
#else
    // The desktop's openers take no "select this file": show the folder it is in.
    std::error_code failed;
    const bool file = std::filesystem::is_regular_file(absolute, failed);
    return open_with_desktop(file ? absolute.parent_path() : absolute);
#endif
}

}  // namespace velorin
