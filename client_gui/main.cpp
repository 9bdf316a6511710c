// SPDX-License-Identifier: Apache-2.0
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QIcon>

#include "client_gui/desktop/dialogs.hpp"
#include "client_gui/window/velorin_app.hpp"

int main(int, char** argv) {
    // The program takes no command-line arguments; Qt sees only the program's name.
    static int qt_argc = 1;
    static char* qt_argv[] = {argv[0], nullptr};
    QApplication application(qt_argc, qt_argv);
    // Installed, the icon comes from the desktop's icon theme and the desktop entry matches the
    // window to its launcher; from the build tree both are simply absent.
    QGuiApplication::setDesktopFileName(QStringLiteral("velorin-transfer"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("velorin-transfer")));
    velorin::VelorinApp window(velorin::make_qt_dialogs());
    window.show();
    const int status = application.exec();
    // Detached session and worker threads may still run and use what destructors would free;
    // ending here runs none of them.
    std::fflush(nullptr);
    std::_Exit(status);
}
