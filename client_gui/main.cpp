// SPDX-License-Identifier: Apache-2.0
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QApplication>
#include <QIcon>

#include "client_gui/desktop/dialogs.hpp"
#include "client_gui/system/autostart.hpp"
#include "client_gui/window/velorin_app.hpp"
#include "velorin/common/version.hpp"

namespace {

constexpr const char* USAGE =
    "usage: velorin-transfer [--hidden]\n"
    "\n"
    "  --hidden    start in the system tray without showing the window (as the start at\n"
    "              login does); where the desktop has no tray, the window is shown\n"
    "  --version   print the version and exit\n"
    "  --help, -h  print this help and exit\n";

}  // namespace

int main(int argc, char** argv) {
    bool hidden = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("velorin-transfer %s\n", velorin::APP_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], velorin::START_HIDDEN_ARGUMENT) == 0) {
            hidden = true;
        } else {
            std::fprintf(stderr, "velorin-transfer: unknown argument %s\n\n%s", argv[i], USAGE);
            return 2;
        }
    }
    // Qt sees only the program's name.
    static int qt_argc = 1;
    static char* qt_argv[] = {argv[0], nullptr};
    QApplication application(qt_argc, qt_argv);
    // Installed, the icon comes from the desktop's icon theme and the desktop entry matches the
    // window to its launcher; from the build tree the icon built into the program stands in.
    QGuiApplication::setDesktopFileName(QStringLiteral("velorin-transfer"));
    QIcon built_in;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        built_in.addFile(QStringLiteral(":/icons/velorin-transfer-%1.png").arg(size),
                         QSize(size, size));
    }
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("velorin-transfer"), built_in));
    // The window may live on hidden in the tray, so the program ends when the window says so,
    // not when its last window is gone.
    QApplication::setQuitOnLastWindowClosed(false);
    velorin::VelorinApp window(velorin::make_qt_dialogs());
    QObject::connect(&window, &velorin::VelorinApp::closed, &application, &QApplication::quit,
                     Qt::QueuedConnection);
    window.start(hidden);
    const int status = application.exec();
    // Detached session and worker threads may still run and use what destructors would free;
    // ending here runs none of them.
    std::fflush(nullptr);
    std::_Exit(status);
}
