// SPDX-License-Identifier: Apache-2.0
#include "client_gui/desktop/file_opener.hpp"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include "client_gui/system/user_folders.hpp"

namespace velorin {

// Qt's desktop services find the desktop's opener themselves (xdg-open, the portal, the shell)
// and, unlike a started program, tell when there is none.
bool open_with_desktop(const std::filesystem::path& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path_text(path))));
}

}  // namespace velorin
