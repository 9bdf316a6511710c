// SPDX-License-Identifier: Apache-2.0
// The window on screens smaller than its size: a 1366 by 768 laptop, and a 1600 by 1000 screen at
// a scale of 2 (800 by 500 for the window, below its minimum). Qt takes its screens once per
// process, so each case runs this test program again on a screen of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>

#include "gui/app_test_support.hpp"
#include "support/child_process.hpp"

namespace velorin::testing {
namespace {

constexpr const char* CHILD = "VELORIN_SCREEN_TEST_CHILD";

// Runs the current test in a new process on one offscreen screen of `width` by `height` pixels
// (with a window frame) at Qt scale `scale`; its status, or -1 when it did not end.
int run_on_screen(int width, int height, const char* scale) {
    TempDir folder;
    const auto screens = folder.path() / "screens.json";
    std::ofstream(screens) << R"({"windowFrameMargins": true, "screens": [{"name": "small", )"
                              R"("x": 0, "y": 0, "width": )"
                           << width << R"(, "height": )" << height << R"(, "logicalDpi": 96}]})";
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    ChildProcess child(
        std::filesystem::read_symlink("/proc/self/exe").string(),
        {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
        {{"QT_QPA_PLATFORM", "offscreen:configfile=" + screens.string()},
         {"QT_SCALE_FACTOR", scale},
         {CHILD, "1"}});
    for (const std::string& line : child.read_lines_until_exit(std::chrono::seconds(60))) {
        std::printf("  | %s\n", line.c_str());
    }
    return child.wait_for_exit();
}

QRect in_window(const QWidget& window, const QWidget* widget) {
    return QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size());
}

// What must hold on any screen: the window and its frame on the screen, the layout at or above
// its minimum (nothing squeezed over anything else), the main area's controls and the status
// line inside the window, a chat log that shows a few lines, and a sidebar that scrolls to the
// keyboard's focus.
void check_the_window_fits(const char* screenshot) {
    WindowUnderTest window(SET_UP_SETTINGS);
    VelorinApp& app = *window.app;
    // Shown, the advanced settings make the sidebar taller than any of these screens.
    widget<QPushButton>(app, "advancedButton")->click();
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    QTest::qWait(50);  // the fit once the frame is known
    const QRect available = app.screen()->availableGeometry();
    const QSize frame = app.frameGeometry().size() - app.size();
    // As wide as it wants where the screen has the room.
    EXPECT_EQ(app.width(), std::min(1280, available.width() - frame.width()));
    EXPECT_TRUE(available.contains(app.frameGeometry()))
        << app.frameGeometry().width() << "x" << app.frameGeometry().height() << " on "
        << available.width() << "x" << available.height();
    EXPECT_LE(app.minimumWidth(), available.width());
    EXPECT_LE(app.minimumHeight(), available.height());
    const QSize needed = app.layout()->totalMinimumSize();
    EXPECT_LE(needed.width(), app.width());
    EXPECT_LE(needed.height(), app.height());

    for (const char* name : {"sendButton", "attachButton", "messageInput", "dropZone",
                             "statusLabel", "transferTree", "retryTransferButton"}) {
        QWidget* control = widget(app, name);
        EXPECT_TRUE(control->isVisible()) << name;
        EXPECT_TRUE(app.rect().contains(in_window(app, control))) << name;
    }
    EXPECT_GE(widget<QTextEdit>(app, "chatLog")->viewport()->height(), 80);

    QScrollArea* sidebar = widget<QScrollArea>(app, "sidebarScroll");
    EXPECT_TRUE(sidebar->verticalScrollBar()->isVisible());
    // Tab from the invite to the download folder's "Open": the sidebar scrolls to it.
    QWidget* open = widget(app, "openSaveDirButton");
    widget<QLineEdit>(app, "codeEntry")->setFocus(Qt::TabFocusReason);
    for (int step = 0; step < 20 && app.focusWidget() != open; ++step) {
        QTest::keyClick(app.focusWidget(), Qt::Key_Tab);
    }
    ASSERT_EQ(app.focusWidget(), open);
    EXPECT_TRUE(sidebar->viewport()->rect().contains(
        QRect(open->mapTo(sidebar->viewport(), QPoint(0, 0)), open->size())));
    save_screenshot_if_asked(&app, QString::fromLatin1(screenshot));
}

TEST(AppScreens, TheWindowFitsA1366By768Laptop) {
    if (!qEnvironmentVariableIsSet(CHILD)) {
        EXPECT_EQ(run_on_screen(1366, 768, "1"), 0);
        return;
    }
    check_the_window_fits("small-screen");
}

TEST(AppScreens, TheWindowFitsAScreenAtScaleTwo) {
    if (!qEnvironmentVariableIsSet(CHILD)) {
        EXPECT_EQ(run_on_screen(1600, 1000, "2"), 0);
        return;
    }
    ASSERT_EQ(gui_application().primaryScreen()->availableGeometry().size(), QSize(800, 500));
    check_the_window_fits("scale-2");
}

// Where the screen has room the window opens at its full size.
TEST(AppScreens, ALargeScreenGetsTheFullSize) {
    if (!qEnvironmentVariableIsSet(CHILD)) {
        EXPECT_EQ(run_on_screen(1920, 1080, "1"), 0);
        return;
    }
    WindowUnderTest window(SET_UP_SETTINGS);
    window.app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.app.get()));
    QTest::qWait(50);
    EXPECT_EQ(window.app->size(), QSize(1280, 900));
    EXPECT_EQ(window.app->minimumSize(), QSize(800, 560));
    EXPECT_FALSE(
        widget<QScrollArea>(*window.app, "sidebarScroll")->verticalScrollBar()->isVisible());
}

}  // namespace
}  // namespace velorin::testing
