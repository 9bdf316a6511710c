// The window's start state, its look as rendered, its behaviour when resized, the advanced
// settings and closing.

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
#include "client_gui/logic/settings_file.hpp"
#include "client_gui/window/palette.hpp"
#include "gui/app_test_support.hpp"
#include "velorin/common/version.hpp"

namespace velorin::testing {
namespace {

QColor pixel_at(QWidget* widget, QPoint point) {
    return widget->grab().toImage().pixelColor(point);
}

TEST(AppWindow, StartsOfflineWithTheFixedTexts) {
    WindowUnderTest window;
    VelorinApp& app = *window.app;

    EXPECT_EQ(app.windowTitle(), QStringLiteral("Velorin Transfer"));
    EXPECT_EQ(app.size(), QSize(1280, 900));
    EXPECT_EQ(app.minimumSize(), QSize(1060, 780));

    EXPECT_EQ(app.status(), QStringLiteral("Offline"));
    EXPECT_EQ(app.status_colour(), QString::fromLatin1(MUTED));
    EXPECT_FALSE(app.send_button->isEnabled());
    EXPECT_FALSE(app.attach_button->isEnabled());
    EXPECT_EQ(app.update_button->text(), QStringLiteral("Checking"));
    EXPECT_FALSE(app.update_button->isEnabled());
    EXPECT_EQ(app.peer_label->text(), QStringLiteral("# private-session"));
    EXPECT_EQ(app.fingerprint_label->text(), QStringLiteral("Create or paste an invite to begin."));
    EXPECT_EQ(app.drop_zone->text(), QStringLiteral("Drop files"));
    EXPECT_EQ(app.advanced_button->text(), QStringLiteral("Advanced settings"));
    EXPECT_TRUE(app.advanced_frame->isHidden());
    EXPECT_EQ(app.progress->text(), QString());
    EXPECT_EQ(window.chat_text(),
              "Your messages, invite metadata, and files are encrypted before reaching the "
              "relay.\n\n");

    // No settings file: the defaults, and nothing written yet.
    EXPECT_EQ(app.relay_url_entry->text().toStdString(), DEFAULT_RELAY);
    EXPECT_EQ(app.api_url_entry->text().toStdString(), DEFAULT_API);
    EXPECT_EQ(app.display_name_entry->text(), QString());
    EXPECT_EQ(app.relay_key_entry->text(), QString());
    EXPECT_EQ(app.relay_key_entry->echoMode(), QLineEdit::Password);
    EXPECT_EQ(app.save_dir_entry->text().toStdString(), default_save_dir());
    EXPECT_TRUE(app.auto_download_check->isChecked());
    EXPECT_FALSE(std::filesystem::exists(window.settings_path()));

    EXPECT_EQ(app.contact_tree->headerItem()->text(0), QStringLiteral("Name"));
    EXPECT_EQ(app.contact_tree->headerItem()->text(1), QStringLiteral("Last"));
    QStringList headings;
    for (int column = 0; column < app.transfer_tree->columnCount(); ++column) {
        headings << app.transfer_tree->headerItem()->text(column);
    }
    EXPECT_EQ(headings,
              (QStringList{"File", "Direction", "Status", "Progress", "Size", "Speed", "ETA"}));
}

TEST(AppWindow, FieldsStartFromTheSettingsFile) {
    WindowUnderTest window(
        R"({"api_url": "https://api.test", "auto_download": "no", "display_name": "Zoë",)"
        R"( "relay_url": " ", "save_dir": "/tmp/in"})");
    VelorinApp& app = *window.app;
    EXPECT_EQ(app.api_url_entry->text(), QStringLiteral("https://api.test"));
    EXPECT_EQ(app.relay_url_entry->text(), QStringLiteral(" "));
    EXPECT_EQ(app.display_name_entry->text(), QStringLiteral("Zoë"));
    EXPECT_EQ(app.save_dir_entry->text(), QStringLiteral("/tmp/in"));
    EXPECT_FALSE(app.auto_download_check->isChecked());

    // Toggling the check box saves at once; the blank relay URL is written as the default.
    app.auto_download_check->click();
    const nlohmann::json saved = load_config(window.settings_path());
    EXPECT_EQ(saved["auto_download"], true);
    EXPECT_EQ(saved["relay_url"].get<std::string>(), DEFAULT_RELAY);
    EXPECT_EQ(saved["display_name"].get<std::string>(), "Zoë");
}

TEST(AppWindow, RendersThePaletteAndKeepsTheSidebarWhenResized) {
    WindowUnderTest window;
    VelorinApp& app = *window.app;
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    save_screenshot_if_asked(&app, QStringLiteral("start"));

    const int sidebar_width = app.status_label->parentWidget()->width();
    EXPECT_GE(sidebar_width, 310);
    EXPECT_EQ(pixel_at(&app, {4, 4}), QColor(SIDEBAR));
    EXPECT_EQ(pixel_at(&app, {sidebar_width + 4, 4}), QColor(BG));
    EXPECT_EQ(pixel_at(app.status_label, {2, 2}), QColor(PANEL));
    EXPECT_EQ(pixel_at(app.send_button, {2, 2}), QColor(ACCENT));
    EXPECT_EQ(pixel_at(app.update_button, {2, 2}), QColor(PANEL_ALT));
    EXPECT_EQ(pixel_at(app.code_entry, {2, 2}), QColor(INPUT));
    EXPECT_EQ(pixel_at(app.transfer_box, {0, 5}), QColor(BORDER));
    EXPECT_EQ(pixel_at(app.message_box, {0, 5}), QColor(BORDER));

    const int chat_height = app.chat->height();
    const int status_gap =
        app.status_label->parentWidget()->height() - app.status_label->geometry().bottom();
    app.resize(1600, 1100);
    QTest::qWait(50);
    EXPECT_EQ(app.status_label->parentWidget()->width(), sidebar_width);
    EXPECT_EQ(app.chat->height(), chat_height + 200);
    EXPECT_EQ(app.transfer_tree->height(), app.transfer_tree->header()->height() + 4 * 26);
    EXPECT_EQ(app.status_label->parentWidget()->height() - app.status_label->geometry().bottom(),
              status_gap);

    app.resize(800, 600);
    QTest::qWait(50);
    EXPECT_EQ(app.size(), QSize(1060, 780));
}

TEST(AppWindow, AdvancedSettingsStartHiddenAndKeepTheirValuesAcrossARestart) {
    WindowUnderTest window;
    window.app->advanced_button->click();
    EXPECT_FALSE(window.app->advanced_frame->isHidden());
    EXPECT_EQ(window.app->advanced_button->text(), QStringLiteral("Hide advanced settings"));
    ASSERT_TRUE(std::filesystem::exists(window.settings_path()));

    window.app->relay_url_entry->setText(QStringLiteral("  https://relay.test  "));
    window.app->api_url_entry->setText(QString());
    window.app->relay_key_entry->setText(QStringLiteral("legacy-key"));
    window.reopen();

    VelorinApp& again = *window.app;
    EXPECT_TRUE(again.advanced_frame->isHidden());
    EXPECT_EQ(again.advanced_button->text(), QStringLiteral("Advanced settings"));
    EXPECT_EQ(again.relay_url_entry->text(), QStringLiteral("https://relay.test"));
    EXPECT_EQ(again.api_url_entry->text().toStdString(), DEFAULT_API);
    EXPECT_EQ(again.relay_key_entry->text(), QString());
    EXPECT_EQ(load_config(window.settings_path()).size(), 6u);
}

TEST(AppWindow, ClosingSavesEvenAFailedSaveReportedAndStillCloses) {
    WindowUnderTest window;
    window.app->show();
    window.app->display_name_entry->setText(QStringLiteral("Ann"));
    window.app->_close();
    EXPECT_FALSE(window.app->isVisible());
    EXPECT_EQ(load_config(window.settings_path())["display_name"].get<std::string>(), "Ann");
    EXPECT_TRUE(window.dialogs->shown.empty());

    // A folder where the settings file should be: the save fails, the box says so, the window
    // closes anyway.
    WindowUnderTest blocked;
    std::filesystem::create_directories(blocked.settings_path());
    blocked.app->show();
    blocked.app->close();
    EXPECT_FALSE(blocked.app->isVisible());
    ASSERT_EQ(blocked.dialogs->boxes(QStringLiteral("error")).size(), 1u);
    EXPECT_TRUE(blocked.dialogs->shown[0].text.startsWith(
        QStringLiteral("The settings could not be saved: ")));
}

}  // namespace
}  // namespace velorin::testing
