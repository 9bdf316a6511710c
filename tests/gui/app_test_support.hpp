// SPDX-License-Identifier: Apache-2.0
#pragma once

// Shared pieces of the window tests: one offscreen QApplication for the whole run, windows with
// their own settings folders and scripted dialogs, and waiting while the Qt loop runs.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTextEdit>

#include "client_gui/window/chat_log_panel.hpp"
#include "client_gui/window/contacts_panel.hpp"
#include "client_gui/window/sidebar_panel.hpp"
#include "client_gui/window/transfers_panel.hpp"
#include "client_gui/window/velorin_app.hpp"
#include "gui/scripted_dialogs.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"

namespace velorin::testing {

// Created on first use and never destroyed: detached session threads may outlive the tests. The
// offscreen platform's own screen is 800 by 800; the tests get one of a desktop monitor's size
// (1920 by 1200), unless the environment names a platform with options of its own (the tests of
// small screens do).
inline QApplication& gui_application() {
    static QApplication* application = [] {
        const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
        std::filesystem::path screens;
        if (platform.isEmpty() || platform == "offscreen") {
            screens = std::filesystem::temp_directory_path() /
                      ("velorin-gui-screens-" + std::to_string(QCoreApplication::applicationPid()) +
                       ".json");
            std::ofstream(screens) << R"({"screens": [{"name": "desktop", "x": 0, "y": 0, )"
                                      R"("width": 1920, "height": 1200, "logicalDpi": 96}]})";
            qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") +
                                           QByteArray::fromStdString(screens.string()));
        }
        static int argc = 1;
        static char name[] = "velorin-gui-tests";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv);
        // The platform has read its screens.
        if (!screens.empty()) {
            std::filesystem::remove(screens);
        }
        return made;
    }();
    return *application;
}

// The window's widget of that object name and type, as a person finds it by looking; a test that
// asks for one the window does not have fails.
template <class Widget = QWidget>
Widget* widget(const QWidget& window, const char* name) {
    auto* found = window.findChild<Widget*>(QString::fromLatin1(name));
    if (found == nullptr) {
        throw std::logic_error(std::string("the window has no such widget: ") + name);
    }
    return found;
}

// The window's panels.
inline SidebarPanel& sidebar(const QWidget& window) {
    return *widget<SidebarPanel>(window, "sidebar");
}
inline ContactsPanel& contacts_panel(const QWidget& window) {
    return *widget<ContactsPanel>(window, "contactsPanel");
}
inline ChatLogPanel& chat_log(const QWidget& window) {
    return *widget<ChatLogPanel>(window, "chatLogPanel");
}
inline TransfersPanel& transfers_panel(const QWidget& window) {
    return *widget<TransfersPanel>(window, "transfersPanel");
}

// The record of a transfer in the window's table; a test that asks for one it does not have
// fails.
inline const TransferRecord& transfer_record(const QWidget& window, const std::string& id) {
    const TransferRecord* record = transfers_panel(window).record(id);
    if (record == nullptr) {
        throw std::logic_error("the window has no transfer " + id);
    }
    return *record;
}

// Runs the Qt loop until `done` holds or `timeout` passes; returns whether it holds.
inline bool run_until(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// With VELORIN_SCREENSHOT_DIR set, writes the widget as rendered to {dir}/{name}.png.
inline void save_screenshot_if_asked(QWidget* widget, const QString& name) {
    const QString folder = qEnvironmentVariable("VELORIN_SCREENSHOT_DIR");
    if (!folder.isEmpty()) {
        widget->grab().save(folder + QStringLiteral("/") + name + QStringLiteral(".png"));
    }
}

// Settings that name a relay and an API service: a window set up as it is after its first start.
inline constexpr const char* SET_UP_SETTINGS =
    R"({"api_url": "https://api.test", "relay_url": "https://relay.test"})";

// One window with a settings folder of its own (APPDATA points there while it is made; the
// window keeps the path) and scripted dialogs.
class WindowUnderTest {
  public:
    // `settings`, when given, is written as the settings file before the window reads it.
    explicit WindowUnderTest(const std::string& settings = {}) {
        gui_application();
        qputenv("APPDATA", QByteArray::fromStdString(folder_.path().string()));
        if (!settings.empty()) {
            std::filesystem::create_directories(settings_path().parent_path());
            std::ofstream(settings_path(), std::ios::binary) << settings;
        }
        app = std::make_unique<VelorinApp>(dialogs);
    }

    ~WindowUnderTest() { _destroy_window(); }

    // Closes the window and makes a new one on the same settings folder, as a restart would.
    void reopen() {
        app->close();
        _destroy_window();
        qputenv("APPDATA", QByteArray::fromStdString(folder_.path().string()));
        app = std::make_unique<VelorinApp>(dialogs);
    }

    WindowUnderTest(const WindowUnderTest&) = delete;
    WindowUnderTest& operator=(const WindowUnderTest&) = delete;

    std::filesystem::path settings_path() const {
        return folder_.path() / "VelorinTransfer" / "config.json";
    }
    std::string chat_text() const {
        return widget<QTextEdit>(*app, "chatLog")->toPlainText().toStdString();
    }
    bool chat_contains(const std::string& text) const {
        return chat_text().find(text) != std::string::npos;
    }

    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();

  private:
    void _destroy_window() {
        auto session = app->shared().session();
        app.reset();
        stop_and_release(session);
    }

    TempDir folder_;  // made before the window, removed after it

  public:
    std::unique_ptr<VelorinApp> app;
};

}  // namespace velorin::testing
