// SPDX-License-Identifier: Apache-2.0
// The window's start state (a first one without a relay too), its look as rendered, its behaviour
// when resized, the advanced settings and closing.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFrame>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "client_gui/logic/defaults.hpp"
#include "client_gui/logic/relay_setup.hpp"
#include "client_gui/logic/settings_file.hpp"
#include "client_gui/window/palette.hpp"
#include "gui/app_test_support.hpp"
#include "velorin/common/version.hpp"
#include "velorin/crypto/crypto.hpp"

namespace velorin::testing {
namespace {

// Renders the widget anew on each call and reads one pixel, so it shows what is painted and not
// what a style sheet says. The point counts pixels of the grabbed image: at a device pixel ratio
// of 1 these match widget coordinates, while at 2 the point (4, 4) would lie at (2, 2) of the
// widget.
QColor pixel_at(QWidget* widget, QPoint point) {
    return widget->grab().toImage().pixelColor(point);
}

TEST(AppWindow, StartsOfflineWithTheFixedTexts) {
    WindowUnderTest window(SET_UP_SETTINGS);
    VelorinApp& app = *window.app;

    // A screen with room: the full size; the minimum leaves the chat log and composer usable.
    EXPECT_EQ(app.windowTitle(), QStringLiteral("Velorin Transfer"));
    EXPECT_EQ(app.size(), QSize(1280, 900));
    EXPECT_EQ(app.minimumSize(), QSize(800, 560));

    EXPECT_EQ(sidebar(app).status(), QStringLiteral("Offline"));
    EXPECT_EQ(sidebar(app).status_colour(), QString::fromLatin1(MUTED));
    EXPECT_FALSE(widget<QPushButton>(app, "sendButton")->isEnabled());
    EXPECT_FALSE(widget<QPushButton>(app, "attachButton")->isEnabled());
    // The check has started with the window, and the button is read before this test waits for
    // anything, so it still shows the state before an answer.
    EXPECT_EQ(widget<QPushButton>(app, "updateButton")->text(), QStringLiteral("Checking"));
    EXPECT_FALSE(widget<QPushButton>(app, "updateButton")->isEnabled());
    EXPECT_EQ(widget<QLabel>(app, "peerLabel")->text(), QStringLiteral("# private-session"));
    EXPECT_EQ(widget<QLabel>(app, "fingerprintLabel")->text(),
              QStringLiteral("Create or paste an invite to begin."));
    EXPECT_EQ(widget<QLabel>(app, "dropZone")->text(), QStringLiteral("Drop files"));
    EXPECT_EQ(widget<QPushButton>(app, "advancedButton")->text(),
              QStringLiteral("Advanced settings"));
    // isHidden tells whether the frame itself was hidden. isVisible would be false for each child
    // here, because the window has not been shown.
    EXPECT_TRUE(widget<QFrame>(app, "advancedFrame")->isHidden());
    EXPECT_EQ(widget<QLabel>(app, "progressLine")->text(), QString());
    EXPECT_EQ(window.chat_text(),
              "Your messages, invite metadata, and files are encrypted before reaching the "
              "relay.\n\n");
    EXPECT_EQ(widget<QLineEdit>(app, "relayKeyEntry")->text(), QString());
    EXPECT_EQ(widget<QLineEdit>(app, "relayKeyEntry")->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(widget<QCheckBox>(app, "keepInTrayCheck")->isChecked());

    EXPECT_EQ(widget<QTreeWidget>(app, "contactTree")->headerItem()->text(0),
              QStringLiteral("Name"));
    EXPECT_EQ(widget<QTreeWidget>(app, "contactTree")->headerItem()->text(1),
              QStringLiteral("Last"));
    // The headings are collected from as many columns as the tree has, so an added, missing or
    // moved column fails the comparison.
    QStringList headings;
    for (int column = 0; column < widget<QTreeWidget>(app, "transferTree")->columnCount();
         ++column) {
        headings << widget<QTreeWidget>(app, "transferTree")->headerItem()->text(column);
    }
    EXPECT_EQ(headings,
              (QStringList{"File", "Direction", "Status", "Progress", "Size", "Speed", "ETA"}));
}

// A build whose default relay is a placeholder (or none) cannot reach anything: the first start
// says how to set a relay up and opens the settings for it, and Create and Connect say the same
// instead of a DNS error.
TEST(AppWindow, AFirstStartWithoutARelaySaysHowToSetOneUp) {
    WindowUnderTest window;
    VelorinApp& app = *window.app;
    const std::string greeting =
        "Your messages, invite metadata, and files are encrypted before reaching the relay.\n\n";
    // The chat ends each notice with a blank line, so the expected text carries one too.
    const std::string setup = std::string(NO_RELAY_SET_UP) + "\n\n";

    // No settings file: the defaults, and nothing written yet.
    EXPECT_EQ(widget<QLineEdit>(app, "relayUrlEntry")->text().toStdString(), DEFAULT_RELAY);
    EXPECT_EQ(widget<QLineEdit>(app, "apiUrlEntry")->text().toStdString(), DEFAULT_API);
    EXPECT_EQ(widget<QLineEdit>(app, "displayNameEntry")->text(), QString());
    EXPECT_EQ(widget<QLineEdit>(app, "saveDirEntry")->text().toStdString(), default_save_dir());
    EXPECT_TRUE(widget<QCheckBox>(app, "autoDownloadCheck")->isChecked());
    // Opening a window must not create the settings file by itself; the fields above come from the
    // built-in defaults.
    EXPECT_FALSE(std::filesystem::exists(window.settings_path()));

    EXPECT_EQ(window.chat_text(), greeting + setup);
    EXPECT_FALSE(widget<QFrame>(app, "advancedFrame")->isHidden());
    EXPECT_EQ(widget<QPushButton>(app, "advancedButton")->text(),
              QStringLiteral("Hide advanced settings"));
    // focusWidget gives the child that last received setFocus, even while the window is neither
    // shown nor active.
    EXPECT_EQ(app.focusWidget(), widget(app, "relayUrlEntry"));
    EXPECT_EQ(sidebar(app).status(), QStringLiteral("Offline"));
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    save_screenshot_if_asked(&app, QStringLiteral("first-start"));

    widget<QPushButton>(app, "createButton")->click();
    // A freshly generated, valid code, so that the missing relay is the only thing Connect can
    // object to.
    widget<QLineEdit>(app, "codeEntry")
        ->setText(QString::fromStdString(generate_pair_code().display()));
    widget<QPushButton>(app, "connectButton")->click();
    QTest::qWait(300);  // time for a request that must not have been started
    // The notice appears three times: once from the start, once from Create and once from Connect.
    // An error from a started request would show up as extra text.
    EXPECT_EQ(window.chat_text(), greeting + setup + setup + setup);
    EXPECT_EQ(sidebar(app).status(), QStringLiteral("Needs attention"));
    EXPECT_TRUE(window.dialogs->shown.empty());

    // Once the person typed a relay, it is tried.
    widget<QLineEdit>(app, "relayUrlEntry")->setText(QStringLiteral("http://127.0.0.1:1"));
    widget<QPushButton>(app, "connectButton")->click();
    // The status changes within the click, before the connection has been tried. The error comes
    // later through the event loop, so it is waited for.
    EXPECT_EQ(sidebar(app).status(), QStringLiteral("Connecting..."));
    EXPECT_TRUE(run_until([&] { return window.chat_contains("Could not reach relay"); }))
        << window.chat_text();
}

TEST(AppWindow, FieldsStartFromTheSettingsFile) {
    // The file holds awkward values on purpose: the text "no" in place of a boolean, a relay
    // address of one space and a name outside ASCII. The window must take "no" as off and show the
    // space unchanged.
    WindowUnderTest window(
        R"({"api_url": "https://api.test", "auto_download": "no", "display_name": "Zoë",)"
        R"( "relay_url": " ", "save_dir": "/tmp/in"})");
    VelorinApp& app = *window.app;
    EXPECT_EQ(widget<QLineEdit>(app, "apiUrlEntry")->text(), QStringLiteral("https://api.test"));
    EXPECT_EQ(widget<QLineEdit>(app, "relayUrlEntry")->text(), QStringLiteral(" "));
    EXPECT_EQ(widget<QLineEdit>(app, "displayNameEntry")->text(), QStringLiteral("Zoë"));
    EXPECT_EQ(widget<QLineEdit>(app, "saveDirEntry")->text(), QStringLiteral("/tmp/in"));
    EXPECT_FALSE(widget<QCheckBox>(app, "autoDownloadCheck")->isChecked());

    // Toggling the check box saves at once; the blank relay URL is written as the default.
    widget<QCheckBox>(app, "autoDownloadCheck")->click();
    const nlohmann::json saved = load_config(window.settings_path());
    // The text "no" has been replaced by a real boolean after the click.
    EXPECT_EQ(saved["auto_download"], true);
    EXPECT_EQ(saved["relay_url"].get<std::string>(), DEFAULT_RELAY);
    // The save rewrites the other fields as well, so the name must come through it unharmed.
    EXPECT_EQ(saved["display_name"].get<std::string>(), "Zoë");
}

TEST(AppWindow, RendersThePaletteAndKeepsTheSidebarWhenResized) {
    WindowUnderTest window(SET_UP_SETTINGS);
    VelorinApp& app = *window.app;
    app.show();
    // Sizes and pixels only mean something once the window is on screen and its layout has run.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    save_screenshot_if_asked(&app, QStringLiteral("start"));

    QWidget* sidebar = widget(app, "sidebar");
    QLabel* status = widget<QLabel>(app, "statusLabel");
    QTextEdit* chat = widget<QTextEdit>(app, "chatLog");
    QTreeWidget* transfers = widget<QTreeWidget>(app, "transferTree");
    const int sidebar_width = sidebar->width();
    EXPECT_GE(sidebar_width, 310);
    EXPECT_EQ(pixel_at(&app, {4, 4}), QColor(SIDEBAR));
    // Four pixels to the right of the sidebar: with a width of 310 this reads x = 314, which
    // already belongs to the main area.
    EXPECT_EQ(pixel_at(&app, {sidebar_width + 4, 4}), QColor(BG));
    EXPECT_EQ(pixel_at(status, {2, 2}), QColor(PANEL));
    EXPECT_EQ(pixel_at(widget(app, "sendButton"), {2, 2}), QColor(ACCENT));
    EXPECT_EQ(pixel_at(widget(app, "updateButton"), {2, 2}), QColor(PANEL_ALT));
    EXPECT_EQ(pixel_at(widget(app, "codeEntry"), {2, 2}), QColor(INPUT));
    // At x = 0 the pixel lies on the box's left edge, where its border is drawn; the checks at (2,
    // 2) read the fill inside.
    EXPECT_EQ(pixel_at(widget(app, "transferBox"), {0, 5}), QColor(BORDER));
    EXPECT_EQ(pixel_at(widget(app, "messageBox"), {0, 5}), QColor(BORDER));

    const int chat_height = chat->height();
    // QRect::bottom is one less than top plus height. Both measurements of the gap use it, so the
    // difference cancels out when they are compared.
    const int status_gap = sidebar->height() - status->geometry().bottom();
    // From 900 to 1100 the window gains 200 pixels in height, and the chat log must take all of
    // them. The sidebar keeps its width, the status line its distance from the bottom and the
    // transfer list its four rows of 26 pixels, 104 in all, below the header.
    app.resize(1600, 1100);
    QTest::qWait(50);
    EXPECT_EQ(sidebar->width(), sidebar_width);
    EXPECT_EQ(chat->height(), chat_height + 200);
    EXPECT_EQ(transfers->height(), transfers->header()->height() + 4 * 26);
    EXPECT_EQ(sidebar->height() - status->geometry().bottom(), status_gap);

    // Smaller than the minimum in both directions, so Qt holds the window at 800 by 560.
    app.resize(600, 400);
    QTest::qWait(50);
    EXPECT_EQ(app.size(), QSize(800, 560));
}

TEST(AppWindow, AdvancedSettingsStartHiddenAndKeepTheirValuesAcrossARestart) {
    WindowUnderTest window(SET_UP_SETTINGS);
    widget<QPushButton>(*window.app, "advancedButton")->click();
    EXPECT_FALSE(widget<QFrame>(*window.app, "advancedFrame")->isHidden());
    EXPECT_EQ(widget<QPushButton>(*window.app, "advancedButton")->text(),
              QStringLiteral("Hide advanced settings"));
    ASSERT_TRUE(std::filesystem::exists(window.settings_path()));

    // The spaces around both addresses are there to be trimmed when the settings are saved; the
    // reopened window shows them without.
    widget<QLineEdit>(*window.app, "relayUrlEntry")
        ->setText(QStringLiteral("  https://relay.test  "));
    widget<QLineEdit>(*window.app, "apiUrlEntry")->setText(QStringLiteral(" https://api.test "));
    widget<QLineEdit>(*window.app, "relayKeyEntry")->setText(QStringLiteral("legacy-key"));
    // Direct connections are allowed unless turned off; turned off is saved at once.
    QCheckBox* direct = widget<QCheckBox>(*window.app, "allowDirectCheck");
    EXPECT_TRUE(direct->isChecked());
    direct->click();
    // Read from the file before reopen, so the click itself must have saved it and not the closing
    // of the window.
    EXPECT_FALSE(load_config(window.settings_path())["allow_direct"].get<bool>());
    window.reopen();

    VelorinApp& again = *window.app;
    // Whether the section was open is not remembered; a window with a relay set up starts with it
    // closed.
    EXPECT_TRUE(widget<QFrame>(again, "advancedFrame")->isHidden());
    EXPECT_EQ(widget<QPushButton>(again, "advancedButton")->text(),
              QStringLiteral("Advanced settings"));
    EXPECT_EQ(widget<QLineEdit>(again, "relayUrlEntry")->text(),
              QStringLiteral("https://relay.test"));
    EXPECT_EQ(widget<QLineEdit>(again, "apiUrlEntry")->text(), QStringLiteral("https://api.test"));
    // The relay key is the one value here that does not come back: it lasts only as long as the
    // window.
    EXPECT_EQ(widget<QLineEdit>(again, "relayKeyEntry")->text(), QString());
    EXPECT_FALSE(widget<QCheckBox>(again, "allowDirectCheck")->isChecked());
    // The file holds exactly eight settings, so one that is newly stored, wanted or not, shows up
    // here and the number has to change with it.
    EXPECT_EQ(load_config(window.settings_path()).size(), 8u);
}

TEST(AppWindow, ClosingSavesEvenAFailedSaveReportedAndStillCloses) {
    WindowUnderTest window;
    window.app->show();
    widget<QLineEdit>(*window.app, "displayNameEntry")->setText(QStringLiteral("Ann"));
    window.app->close();
    EXPECT_FALSE(window.app->isVisible());
    // The name was typed but not confirmed in any way; closing alone has to write it.
    EXPECT_EQ(load_config(window.settings_path())["display_name"].get<std::string>(), "Ann");
    EXPECT_TRUE(window.dialogs->shown.empty());

    // A folder where the settings file should be: the save fails, the box says so, the window
    // closes anyway.
    WindowUnderTest blocked;
    // Made after the window was built and before it closes, so that only the save runs into the
    // folder. A file cannot be written at a path that is a directory.
    std::filesystem::create_directories(blocked.settings_path());
    blocked.app->show();
    blocked.app->close();
    EXPECT_FALSE(blocked.app->isVisible());
    ASSERT_EQ(blocked.dialogs->boxes(QStringLiteral("error")).size(), 1u);
    // Only the fixed start of the message is compared; the reason that follows it is left open.
    EXPECT_TRUE(blocked.dialogs->shown[0].text.startsWith(
        QStringLiteral("The settings could not be saved: ")));
}

}  // namespace
}  // namespace velorin::testing
