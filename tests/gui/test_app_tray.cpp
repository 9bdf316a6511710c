// SPDX-License-Identifier: Apache-2.0
// Running in the background: the tray icon's menu and state, "Keep running in the tray when the
// window is closed" (closing hides, chats and files still arrive and are told, Quit ends), the
// start hidden at login, and "Start at login" writing and removing the desktop's autostart entry.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <QCheckBox>
#include <QSignalSpy>
#include <QTest>

#include "client_gui/desktop/tray.hpp"
#include "client_gui/logic/settings_file.hpp"
#include "client_gui/system/autostart.hpp"
#include "client_gui/system/process_info.hpp"
#include "gui/app_test_support.hpp"
#include "support/scoped_env.hpp"

namespace velorin::testing {
namespace {

class FakeTray final : public Tray {
  public:
    explicit FakeTray(bool available) : available_(available) {}
    bool available() const override { return available_; }
    void set_state(const QString& now) override { state = now; }
    void notify(const AttentionNote& note) override { notes.push_back(note); }

    QString state;
    std::vector<AttentionNote> notes;

  private:
    bool available_;
};

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class AppTray : public ::testing::Test {
  protected:
    void use_tray(bool available) {
        tray = std::make_shared<FakeTray>(available);
        window.app->set_tray(tray);
    }
    void deliver(const std::string& type, const nlohmann::json& payload) {
        window.app->event_sink()(type, payload);
        window.app->process_events();
    }

    WindowUnderTest window{SET_UP_SETTINGS};
    std::shared_ptr<FakeTray> tray;
};

TEST_F(AppTray, ClosingHidesIntoTheTrayWhereChatsAndFilesStillArriveUntilQuit) {
    use_tray(true);
    VelorinApp& app = *window.app;
    QSignalSpy closed(&app, &VelorinApp::closed);
    QCheckBox* keep = widget<QCheckBox>(app, "keepInTrayCheck");
    ASSERT_TRUE(keep->isEnabled());
    ASSERT_FALSE(keep->isChecked());
    keep->click();
    EXPECT_EQ(load_config(window.settings_path())["keep_in_tray"], true);

    app.show();
    app.close();
    EXPECT_FALSE(app.isVisible());
    EXPECT_EQ(closed.count(), 0);
    ASSERT_EQ(tray->notes.size(), 1u);
    EXPECT_EQ(tray->notes[0].title, QStringLiteral("Velorin Transfer is still running"));

    // Hidden, the window still takes what arrives, and tells of it from the tray.
    deliver("peer", {{"name", "Alice"}, {"text", "Peer identified as Alice."}});
    deliver("chat", {{"message", {{"text", "Are you there?"}}}});
    deliver("file_offer",
            {{"offer",
              {{"file_id", "AAAAAAAAAAAAAAAAAAAAAA"}, {"filename", "notes.txt"}, {"size", 3}}}});
    EXPECT_TRUE(window.chat_contains("Are you there?"));
    ASSERT_EQ(tray->notes.size(), 3u);
    EXPECT_EQ(tray->notes[1].title, QStringLiteral("Alice"));
    EXPECT_EQ(tray->notes[1].body, QStringLiteral("Are you there?"));
    EXPECT_EQ(tray->notes[2].title, QStringLiteral("Alice sent a file"));

    // Show brings it back; closing again hides it without telling twice; Quit ends the program.
    tray->on_show();
    EXPECT_TRUE(app.isVisible());
    app.close();
    EXPECT_FALSE(app.isVisible());
    EXPECT_EQ(tray->notes.size(), 3u);
    tray->on_quit();
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(AppTray, WithoutATrayClosingEndsTheProgramAsBefore) {
    WindowUnderTest kept(R"({"keep_in_tray": true, "relay_url": "https://relay.test"})");
    auto none = std::make_shared<FakeTray>(false);
    kept.app->set_tray(none);
    QCheckBox* keep = widget<QCheckBox>(*kept.app, "keepInTrayCheck");
    EXPECT_TRUE(keep->isChecked());
    EXPECT_FALSE(keep->isEnabled());
    EXPECT_EQ(keep->toolTip(), QStringLiteral("This desktop has no system tray."));
    QSignalSpy closed(kept.app.get(), &VelorinApp::closed);
    // Started hidden where nothing can show it again: the window is shown instead.
    kept.app->start(true);
    EXPECT_TRUE(kept.app->isVisible());
    kept.app->close();
    EXPECT_EQ(closed.count(), 1);

    // The default: closing ends the program even with a tray.
    use_tray(true);
    QSignalSpy also_closed(window.app.get(), &VelorinApp::closed);
    window.app->show();
    window.app->close();
    EXPECT_EQ(also_closed.count(), 1);
    EXPECT_TRUE(tray->notes.empty());
}

TEST_F(AppTray, AStartAtLoginWaitsInTheTrayAndTheTraySaysThePeersState) {
    use_tray(true);
    VelorinApp& app = *window.app;
    app.start(true);
    EXPECT_FALSE(app.isVisible());
    EXPECT_EQ(tray->state, QStringLiteral("Offline"));

    deliver("connected", nlohmann::json::object());
    EXPECT_EQ(tray->state, QStringLiteral("Waiting for peer"));
    deliver("ready", {{"fingerprint", "F"}, {"text", "Securely paired with X."}});
    deliver("peer", {{"name", "Alice"}, {"text", "Peer identified as Alice."}});
    EXPECT_EQ(tray->state, QStringLiteral("Paired with Alice"));
    tray->on_show();
    EXPECT_TRUE(app.isVisible());
}

TEST(AppStartAtLogin, TheSwitchWritesAndRemovesTheAutostartEntry) {
    TempDir config;
    const ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    const auto entry = config.path() / "autostart" / "velorin-transfer.desktop";
    WindowUnderTest window(SET_UP_SETTINGS);
    QCheckBox* start = widget<QCheckBox>(*window.app, "startAtLoginCheck");
    ASSERT_FALSE(start->isChecked());

    start->click();
    ASSERT_TRUE(std::filesystem::is_regular_file(entry));
    const std::string text = read_text(entry);
    EXPECT_NE(text.find("\nExec=" + desktop_exec_argument(current_executable_path().string()) +
                        " --hidden\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(starts_at_login());
    window.reopen();
    EXPECT_TRUE(widget<QCheckBox>(*window.app, "startAtLoginCheck")->isChecked());

    widget<QCheckBox>(*window.app, "startAtLoginCheck")->click();
    EXPECT_FALSE(std::filesystem::exists(entry));

    // Switched off in the desktop's own settings: the box shows it off.
    std::ofstream(entry) << text << "Hidden=true\n";
    window.reopen();
    EXPECT_FALSE(widget<QCheckBox>(*window.app, "startAtLoginCheck")->isChecked());
}

TEST(AppStartAtLogin, AnEntryThatCannotBeWrittenIsToldAndTheSwitchGoesBack) {
    TempDir config;
    // A file where the autostart folder should be.
    std::ofstream(config.path() / "autostart") << "not a folder";
    const ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    WindowUnderTest window(SET_UP_SETTINGS);
    QCheckBox* start = widget<QCheckBox>(*window.app, "startAtLoginCheck");
    start->click();
    EXPECT_FALSE(start->isChecked());
    EXPECT_TRUE(window.chat_contains("Could not create " + (config.path() / "autostart").string()))
        << window.chat_text();
}

}  // namespace
}  // namespace velorin::testing
