// Connecting and creating invites from the window: the boxes and texts, and two windows in one
// process that pair through the in-process relay and chat both ways.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "client_gui/settings_file.hpp"
#include "gui/app_test_support.hpp"
#include "support/relay_fixture.hpp"
#include "velorin/crypto.hpp"
#include "velorin/invite.hpp"

namespace velorin::test {
namespace {

// Stands in for the API service's invite route: access to an open loopback relay.
class InviteService {
  public:
    explicit InviteService(std::string relay_url) {
        server_.Post("/v1/invites", [this, relay_url](const httplib::Request& request,
                                                      httplib::Response& response) {
            {
                std::lock_guard lock(mutex_);
                session_ids_.push_back(
                    nlohmann::json::parse(request.body)["session_id"].get<std::string>());
            }
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            const nlohmann::json answer = {{"ok", true},
                                           {"relay_url", relay_url},
                                           {"relay_token", "t"},
                                           {"expires_at", now + 3600}};
            response.set_content(answer.dump(), "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~InviteService() {
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> session_ids() const {
        std::lock_guard lock(mutex_);
        return session_ids_;
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> session_ids_;
};

void use_services(WindowUnderTest& window, const std::string& relay_url, const std::string& api_url,
                  const QString& name) {
    window.app->_set_session_timings(fast_session_timings());
    window.app->relay_url_entry->setText(QString::fromStdString(relay_url));
    window.app->api_url_entry->setText(QString::fromStdString(api_url));
    window.app->display_name_entry->setText(name);
}

// Nothing listens there, so connecting fails at once.
constexpr const char* DEAD_URL = "http://127.0.0.1:1";

TEST(AppConnect, AnEmptyEntryShowsThePairingCodeMessage) {
    WindowUnderTest window;
    window.app->connect_button->click();
    ASSERT_EQ(window.dialogs->shown.size(), 1u);
    EXPECT_EQ(window.dialogs->shown[0].kind, QStringLiteral("error"));
    EXPECT_EQ(window.dialogs->shown[0].title, QStringLiteral("Pairing invite"));
    EXPECT_EQ(
        window.dialogs->shown[0].text,
        QStringLiteral("Pairing code is too short. Paste the full code that starts with VL1."));
    EXPECT_EQ(window.app->status(), QStringLiteral("Offline"));
    EXPECT_FALSE(std::filesystem::exists(window.settings_path()));
}

TEST(AppConnect, AFailedAttemptSavesTheInviteUrlsAndCanBeRepeated) {
    WindowUnderTest window;
    window.app->_set_session_timings(fast_session_timings());
    window.app->code_entry->setText(QString::fromStdString(
        "  " + create_relay_invite(generate_pair_code(), DEAD_URL, "token", DEAD_URL) + "\n"));

    window.app->connect_button->click();
    EXPECT_EQ(window.app->status(), QStringLiteral("Connecting..."));
    EXPECT_EQ(window.app->relay_url_entry->text().toStdString(), DEAD_URL);
    EXPECT_EQ(window.app->api_url_entry->text().toStdString(), DEAD_URL);
    const nlohmann::json saved = _load_config(window.settings_path());
    EXPECT_EQ(saved["relay_url"].get<std::string>(), DEAD_URL);
    EXPECT_EQ(saved["api_url"].get<std::string>(), DEAD_URL);

    ASSERT_TRUE(run_until([&] { return window.chat_contains("Error: "); }));
    EXPECT_EQ(window.app->status(), QStringLiteral("Needs attention"));
    EXPECT_EQ(window.app->session(), nullptr);
    EXPECT_TRUE(window.chat_contains("Connecting to relay.\n\n"));

    ASSERT_TRUE(run_until([&] { return !window.app->shared->connecting.load(); }));
    window.app->connect_button->click();
    EXPECT_EQ(window.app->status(), QStringLiteral("Connecting..."));
    EXPECT_TRUE(window.dialogs->shown.empty());
    ASSERT_TRUE(run_until([&] { return !window.app->shared->connecting.load(); }));
}

TEST(AppConnect, ASecondConnectWhileTheFirstIsUnderWayIsRefused) {
    velorin::testing::TestRelay relay;
    relay->add_fault({"", "", 0, std::chrono::milliseconds(400), 1});  // a slow first answer
    WindowUnderTest window;
    window.app->_set_session_timings(fast_session_timings());
    window.app->code_entry->setText(QString::fromStdString(generate_pair_code().display()));
    window.app->relay_url_entry->setText(QString::fromStdString(relay.url()));

    window.app->connect_button->click();
    window.app->connect_button->click();
    ASSERT_EQ(window.dialogs->shown.size(), 1u);
    EXPECT_EQ(window.dialogs->shown[0].title, QStringLiteral("Connecting"));
    EXPECT_EQ(window.dialogs->shown[0].text,
              QStringLiteral("A connection attempt is already in progress."));

    ASSERT_TRUE(
        run_until([&] { return window.app->status() == QStringLiteral("Waiting for peer"); }));
    ASSERT_NE(window.app->session(), nullptr);
    window.app->connect_button->click();
    EXPECT_EQ(window.dialogs->shown.back().title, QStringLiteral("Already connected"));
}

TEST(AppConnect, CopyTakesTheTrimmedEntryAndAFailedCreateChangesNothing) {
    WindowUnderTest window;
    window.app->code_entry->setText(QStringLiteral("   "));
    window.app->copy_button->click();
    EXPECT_EQ(window.dialogs->clipboard_sets, 0);
    window.app->code_entry->setText(QStringLiteral("  QVL1-abc \t"));
    window.app->copy_button->click();
    EXPECT_EQ(window.dialogs->clipboard_text, QStringLiteral("QVL1-abc"));

    window.app->api_url_entry->setText(QString::fromLatin1(DEAD_URL));
    window.app->relay_url_entry->setText(QStringLiteral(" https://relay.test "));
    window.app->create_button->click();
    EXPECT_EQ(window.app->status(), QStringLiteral("Creating invite..."));
    ASSERT_TRUE(run_until([&] { return window.chat_contains("Error: Invite creation failed: "); }));
    EXPECT_EQ(window.app->status(), QStringLiteral("Needs attention"));
    EXPECT_EQ(window.app->code_entry->text(), QStringLiteral("  QVL1-abc \t"));
    EXPECT_EQ(window.app->relay_url_entry->text(), QStringLiteral(" https://relay.test "));
    EXPECT_EQ(window.dialogs->clipboard_sets, 1);
    // Creating saved the settings first.
    EXPECT_EQ(_load_config(window.settings_path())["relay_url"].get<std::string>(),
              "https://relay.test");
}

TEST(AppConnect, TwoWindowsPairThroughTheRelayAndChatBothWays) {
    velorin::testing::TestRelay relay;
    InviteService service(relay.url());
    WindowUnderTest alice;
    WindowUnderTest bob;
    use_services(alice, relay.url(), service.url(), QStringLiteral("Alice"));
    use_services(bob, relay.url(), service.url(), QStringLiteral("Bob"));
    alice.app->show();

    // Create, Copy (done by the handler), paste.
    alice.app->create_button->click();
    ASSERT_TRUE(run_until([&] { return alice.app->status() == QStringLiteral("Invite ready"); }));
    const QString invite = alice.app->code_entry->text();
    EXPECT_TRUE(invite.startsWith(QStringLiteral("QVL1-")));
    EXPECT_EQ(alice.dialogs->clipboard(), invite);
    ASSERT_EQ(service.session_ids().size(), 1u);
    EXPECT_EQ(parse_invite(invite.toStdString()).pair_code.session_id, service.session_ids()[0]);
    EXPECT_TRUE(alice.chat_contains("Invite created and copied to the clipboard."));
    bob.app->code_entry->setText(alice.dialogs->clipboard());

    // Before pairing, a message only warns.
    QTest::keyClicks(alice.app->message_input, QStringLiteral("too early"));
    QTest::keyClick(alice.app->message_input, Qt::Key_Return);
    EXPECT_TRUE(alice.chat_contains("Pair with someone before chatting or sending files."));
    alice.app->message_input->clear();

    alice.app->connect_button->click();
    bob.app->connect_button->click();
    const auto paired = [](WindowUnderTest& window) {
        return window.app->status() == QStringLiteral("Encrypted session active");
    };
    ASSERT_TRUE(run_until([&] { return paired(alice) && paired(bob); }))
        << alice.chat_text() << "\n---\n"
        << bob.chat_text();
    const QString fingerprint = alice.app->fingerprint_label->text();
    EXPECT_TRUE(fingerprint.startsWith(QStringLiteral("Session fingerprint: ")));
    EXPECT_GT(fingerprint.size(), QStringLiteral("Session fingerprint: ").size());
    EXPECT_EQ(bob.app->fingerprint_label->text(), fingerprint);
    EXPECT_TRUE(alice.app->send_button->isEnabled());
    ASSERT_TRUE(run_until([&] {
        return alice.app->peer_label->text() == QStringLiteral("# Bob") &&
               bob.app->peer_label->text() == QStringLiteral("# Alice");
    }));

    // Alice types and presses Return.
    QTest::keyClicks(alice.app->message_input, QStringLiteral("Hello Bob"));
    QTest::keyClick(alice.app->message_input, Qt::Key_Return);
    EXPECT_EQ(alice.app->message_input->toPlainText(), QString());
    ASSERT_TRUE(run_until([&] { return bob.chat_contains("\nHello Bob\n\n"); }));
    EXPECT_TRUE(bob.chat_contains("Alice  "));
    ASSERT_TRUE(run_until([&] { return alice.chat_contains("You  "); }));

    // Bob answers over two lines; blanks alone send nothing.
    QTest::keyClicks(bob.app->message_input, QStringLiteral("  "));
    QTest::keyClick(bob.app->message_input, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClick(bob.app->message_input, Qt::Key_Return);
    EXPECT_EQ(bob.app->message_input->toPlainText(), QStringLiteral("  \n"));
    bob.app->message_input->clear();
    QTest::keyClicks(bob.app->message_input, QStringLiteral("Hi Alice"));
    QTest::keyClick(bob.app->message_input, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(bob.app->message_input, QStringLiteral("second line"));
    bob.app->send_button->click();
    ASSERT_TRUE(run_until([&] { return alice.chat_contains("\nHi Alice\nsecond line\n\n"); }));
    EXPECT_TRUE(alice.chat_contains("Bob  "));
    ASSERT_TRUE(run_until([&] { return bob.chat_contains("You  "); }));
    save_screenshot_if_asked(alice.app.get(), QStringLiteral("paired"));

    // One session per run.
    alice.app->connect_button->click();
    ASSERT_EQ(alice.dialogs->boxes(QStringLiteral("info")).size(), 1u);
    EXPECT_EQ(alice.dialogs->shown.back().title, QStringLiteral("Already connected"));
    EXPECT_EQ(alice.dialogs->shown.back().text,
              QStringLiteral("Restart the app to connect to a different invite."));

    // Closing stops the session.
    const auto session = alice.app->session();
    alice.app->close();
    EXPECT_TRUE(session->is_stopping());
    EXPECT_EQ(_load_config(alice.settings_path())["relay_url"].get<std::string>(), relay.url());
}

}  // namespace
}  // namespace velorin::test
