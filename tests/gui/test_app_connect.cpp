// SPDX-License-Identifier: Apache-2.0
// Connecting and creating invites from the window: the boxes and texts, and two windows in one
// process that pair through the in-process relay and chat both ways.

#include <gtest/gtest.h>

#include <chrono>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "client_gui/logic/settings_file.hpp"
#include "gui/app_test_support.hpp"
#include "support/recording_http_server.hpp"
#include "support/relay_fixture.hpp"
#include "velorin/contacts/invite.hpp"
#include "velorin/crypto/crypto.hpp"

namespace velorin::testing {
namespace {

// Drives the pairing controls by clicking them and compares the resulting boxes, statuses and chat
// texts word for word. Clicks are handled at once, but connecting and creating an invite finish in
// the background, so the tests read the first status straight after a click and wait with
// run_until for the outcome. The failure cases use a dead address, a delayed relay or a scripted
// HTTP service. The last test takes two windows through invite, pairing, chat and close;
// use_services must have named the services before any button is pressed there.
void use_services(WindowUnderTest& window, const std::string& relay_url, const std::string& api_url,
                  const QString& name) {
    window.app->set_session_timings(fast_session_timings());
    widget<QLineEdit>(*window.app, "relayUrlEntry")->setText(QString::fromStdString(relay_url));
    widget<QLineEdit>(*window.app, "apiUrlEntry")->setText(QString::fromStdString(api_url));
    widget<QLineEdit>(*window.app, "displayNameEntry")->setText(name);
}

// Nothing listens there, so connecting fails at once.
constexpr const char* DEAD_URL = "http://127.0.0.1:1";

// The refusal comes before anything is saved or started: the status stays "Offline" and no
// settings file appears.
TEST(AppConnect, AnEmptyEntryShowsThePairingCodeMessage) {
    WindowUnderTest window;
    widget<QPushButton>(*window.app, "connectButton")->click();
    ASSERT_EQ(window.dialogs->shown.size(), 1u);
    EXPECT_EQ(window.dialogs->shown[0].kind, QStringLiteral("error"));
    EXPECT_EQ(window.dialogs->shown[0].title, QStringLiteral("Pairing invite"));
    EXPECT_EQ(window.dialogs->shown[0].text, QString::fromUtf8(PAIR_CODE_TOO_SHORT));
    EXPECT_EQ(sidebar(*window.app).status(), QStringLiteral("Offline"));
    EXPECT_FALSE(std::filesystem::exists(window.settings_path()));
}

TEST(AppConnect, AFailedAttemptSavesTheInviteUrlsAndCanBeRepeated) {
    WindowUnderTest window;
    window.app->set_session_timings(fast_session_timings());
    // The blanks and the line break around the invite stand for a careless paste and must not stop
    // it from being parsed.
    widget<QLineEdit>(*window.app, "codeEntry")
        ->setText(QString::fromStdString(
            "  " + create_relay_invite(generate_pair_code(), DEAD_URL, "token", DEAD_URL) + "\n"));

    widget<QPushButton>(*window.app, "connectButton")->click();
    // No events are pumped between the click and these checks, so the status, the two address
    // entries and the saved file must all be set by the click handler itself, before the attempt
    // has an outcome.
    EXPECT_EQ(sidebar(*window.app).status(), QStringLiteral("Connecting..."));
    // The test did not fill in either address entry, so both values can only have come out of the
    // invite.
    EXPECT_EQ(widget<QLineEdit>(*window.app, "relayUrlEntry")->text().toStdString(), DEAD_URL);
    EXPECT_EQ(widget<QLineEdit>(*window.app, "apiUrlEntry")->text().toStdString(), DEAD_URL);
    const nlohmann::json saved = load_config(window.settings_path());
    EXPECT_EQ(saved["relay_url"].get<std::string>(), DEAD_URL);
    EXPECT_EQ(saved["api_url"].get<std::string>(), DEAD_URL);

    ASSERT_TRUE(run_until([&] { return window.chat_contains("Error: "); }));
    EXPECT_EQ(sidebar(*window.app).status(), QStringLiteral("Needs attention"));
    // No session may be left behind by a failed attempt, because a published one makes Connect
    // answer "Already connected" and the second try below would be refused.
    EXPECT_EQ(window.app->shared().session(), nullptr);
    EXPECT_TRUE(window.chat_contains("Connecting to relay.\n\n"));

    // The error text can show before the worker clears the flag. A click in between would be
    // refused with the "Connecting" box, and the check for no boxes below would fail.
    ASSERT_TRUE(run_until([&] { return !window.app->shared().connecting.load(); }));
    widget<QPushButton>(*window.app, "connectButton")->click();
    EXPECT_EQ(sidebar(*window.app).status(), QStringLiteral("Connecting..."));
    EXPECT_TRUE(window.dialogs->shown.empty());
    // Lets the second attempt end before the window is destroyed.
    ASSERT_TRUE(run_until([&] { return !window.app->shared().connecting.load(); }));
}

// Connect is refused for two different reasons, each with its own title: "Connecting" while an
// attempt runs, and "Already connected" once a session has been published. The delayed relay
// answer holds the first state long enough to click into it.
TEST(AppConnect, ASecondConnectWhileTheFirstIsUnderWayIsRefused) {
    velorin::testing::TestRelay relay;
    relay->add_fault({"", "", 0, std::chrono::milliseconds(400), 1});  // a slow first answer
    WindowUnderTest window;
    window.app->set_session_timings(fast_session_timings());
    // A bare pairing code, unlike an invite, brings no relay address, so the address has to be
    // typed into its entry as well.
    widget<QLineEdit>(*window.app, "codeEntry")
        ->setText(QString::fromStdString(generate_pair_code().display()));
    widget<QLineEdit>(*window.app, "relayUrlEntry")->setText(QString::fromStdString(relay.url()));

    widget<QPushButton>(*window.app, "connectButton")->click();
    widget<QPushButton>(*window.app, "connectButton")->click();
    // One box after two clicks: the first click started the attempt silently and the second was
    // turned away.
    ASSERT_EQ(window.dialogs->shown.size(), 1u);
    EXPECT_EQ(window.dialogs->shown[0].title, QStringLiteral("Connecting"));
    EXPECT_EQ(window.dialogs->shown[0].text,
              QStringLiteral("A connection attempt is already in progress."));

    // With no other side, the session stays at this status. It is published by then, which is what
    // the third click runs into.
    ASSERT_TRUE(run_until(
        [&] { return sidebar(*window.app).status() == QStringLiteral("Waiting for peer"); }));
    ASSERT_NE(window.app->shared().session(), nullptr);
    widget<QPushButton>(*window.app, "connectButton")->click();
    EXPECT_EQ(window.dialogs->shown.back().title, QStringLiteral("Already connected"));
}

TEST(AppConnect, CopyTakesTheTrimmedEntryAndAFailedCreateChangesNothing) {
    WindowUnderTest window;
    widget<QLineEdit>(*window.app, "codeEntry")->setText(QStringLiteral("   "));
    widget<QPushButton>(*window.app, "copyButton")->click();
    // An entry of blanks is treated as empty, so the clipboard keeps what it had.
    EXPECT_EQ(window.dialogs->clipboard_sets, 0);
    widget<QLineEdit>(*window.app, "codeEntry")->setText(QStringLiteral("  QVL1-abc \t"));
    widget<QPushButton>(*window.app, "copyButton")->click();
    EXPECT_EQ(window.dialogs->clipboard_text, QStringLiteral("QVL1-abc"));

    // Creating an invite asks the API service, so a dead API address is enough to make it fail;
    // the relay address is not contacted for that.
    widget<QLineEdit>(*window.app, "apiUrlEntry")->setText(QString::fromLatin1(DEAD_URL));
    widget<QLineEdit>(*window.app, "relayUrlEntry")
        ->setText(QStringLiteral(" https://relay.test "));
    widget<QPushButton>(*window.app, "createButton")->click();
    EXPECT_EQ(sidebar(*window.app).status(), QStringLiteral("Creating invite..."));
    ASSERT_TRUE(run_until([&] { return window.chat_contains("Error: Invite creation failed: "); }));
    EXPECT_EQ(sidebar(*window.app).status(), QStringLiteral("Needs attention"));
    // The entry still has its outer blanks: copying trimmed a copy of the text, and the failed
    // create did not write to the entry.
    EXPECT_EQ(widget<QLineEdit>(*window.app, "codeEntry")->text(), QStringLiteral("  QVL1-abc \t"));
    EXPECT_EQ(widget<QLineEdit>(*window.app, "relayUrlEntry")->text(),
              QStringLiteral(" https://relay.test "));
    // Still the one write from the Copy click above, so the failed create put nothing on the
    // clipboard.
    EXPECT_EQ(window.dialogs->clipboard_sets, 1);
    // Creating saved the settings first.
    EXPECT_EQ(load_config(window.settings_path())["relay_url"].get<std::string>(),
              "https://relay.test");
}

// An answer can be well formed and still useless. Both an empty token and one of blanks must be
// refused, as an invite built from either would look usable but carry no token for the relay.
TEST(AppConnect, AnAnswerWithABlankRelayTokenFailsAndCopiesNothing) {
    for (const char* token : {"", "  "}) {
        SCOPED_TRACE(std::string("token \"") + token + "\"");
        RecordingHttpServer service;
        // The token is spliced in between two raw strings, inside the JSON quotes. Status, "ok",
        // address and expiry are all in order, so the blank token is the one thing that can cause
        // the failure.
        service.always({200, R"({"ok": true, "relay_url": "http://relay.test", "relay_token": ")" +
                                 std::string(token) + R"(", "expires_at": 2000000000})"});
        WindowUnderTest window;
        widget<QLineEdit>(*window.app, "apiUrlEntry")
            ->setText(QString::fromStdString(service.url()));
        widget<QLineEdit>(*window.app, "relayUrlEntry")
            ->setText(QStringLiteral("http://configured.test"));
        widget<QLineEdit>(*window.app, "codeEntry")->setText(QStringLiteral("earlier text"));

        widget<QPushButton>(*window.app, "createButton")->click();
        ASSERT_TRUE(run_until([&] {
            return window.chat_contains(
                "Error: Invite creation failed: The API service sent no relay token.");
        })) << window.chat_text();
        // The answer is final: it is not asked for a second time.
        EXPECT_EQ(service.requests().size(), 1U);
        EXPECT_EQ(sidebar(*window.app).status(), QStringLiteral("Needs attention"));
        EXPECT_FALSE(window.chat_contains("Invite created"));
        EXPECT_EQ(window.dialogs->clipboard_sets, 0);
        EXPECT_EQ(widget<QLineEdit>(*window.app, "codeEntry")->text(),
                  QStringLiteral("earlier text"));
        EXPECT_EQ(widget<QLineEdit>(*window.app, "relayUrlEntry")->text(),
                  QStringLiteral("http://configured.test"));
    }
}

// The whole path in one process, in an order that matters: the invite exists before it is pasted,
// both sides connect before either can pair, and the names are awaited before the chat lines that
// show them.
TEST(AppConnect, TwoWindowsPairThroughTheRelayAndChatBothWays) {
    // The API service on: the relay admits only the tokens it issued for the invite's session.
    velorin::testing::TestRelay relay(velorin::testing::RelayTransport::http,
                                      velorin::testing::test_api_relay_options());
    WindowUnderTest alice(SET_UP_SETTINGS);
    WindowUnderTest bob(SET_UP_SETTINGS);
    use_services(alice, relay.url(), relay.url(), QStringLiteral("Alice"));
    use_services(bob, relay.url(), relay.url(), QStringLiteral("Bob"));
    alice.app->show();
    QPlainTextEdit* alice_input = widget<QPlainTextEdit>(*alice.app, "messageInput");
    QPlainTextEdit* bob_input = widget<QPlainTextEdit>(*bob.app, "messageInput");

    // Create, Copy (done by the handler), paste.
    widget<QPushButton>(*alice.app, "createButton")->click();
    // The invite is made in the background; before this status the entry does not hold it yet.
    ASSERT_TRUE(
        run_until([&] { return sidebar(*alice.app).status() == QStringLiteral("Invite ready"); }));
    const QString invite = widget<QLineEdit>(*alice.app, "codeEntry")->text();
    EXPECT_TRUE(invite.startsWith(QStringLiteral("QVL1-")));
    EXPECT_EQ(alice.dialogs->clipboard(), invite);
    const PairInvite parsed = parse_invite(invite.toStdString());
    // The invite carries both addresses and a relay token, so the person who gets it needs nothing
    // else to connect.
    EXPECT_EQ(parsed.relay_url, relay.url());
    EXPECT_EQ(parsed.api_url, relay.url());
    EXPECT_FALSE(parsed.relay_token.empty());
    EXPECT_TRUE(alice.chat_contains("Invite created and copied to the clipboard."));
    // Pastes from the clipboard rather than from Alice's entry, so the copied text itself is shown
    // to be usable.
    widget<QLineEdit>(*bob.app, "codeEntry")->setText(alice.dialogs->clipboard());

    // Before pairing, a message only warns.
    QTest::keyClicks(alice_input, QStringLiteral("too early"));
    QTest::keyClick(alice_input, Qt::Key_Return);
    EXPECT_TRUE(alice.chat_contains("Pair with someone before chatting or sending files."));
    // Text left in the box would be put in front of "Hello Bob" below.
    alice_input->clear();

    widget<QPushButton>(*alice.app, "connectButton")->click();
    widget<QPushButton>(*bob.app, "connectButton")->click();
    // Looks at the encryption status alone. The peer's name arrives with a later event, which is
    // why the labels are awaited separately further down.
    const auto paired = [](WindowUnderTest& window) {
        return sidebar(*window.app).status() == QStringLiteral("Encrypted session active");
    };
    ASSERT_TRUE(run_until([&] { return paired(alice) && paired(bob); }))
        << alice.chat_text() << "\n---\n"
        << bob.chat_text();
    const QString fingerprint = widget<QLabel>(*alice.app, "fingerprintLabel")->text();
    EXPECT_TRUE(fingerprint.startsWith(QStringLiteral("Session fingerprint: ")));
    // More than the bare prefix, so that two windows showing no fingerprint at all cannot pass as
    // equal.
    EXPECT_GT(fingerprint.size(), QStringLiteral("Session fingerprint: ").size());
    // Both ends must show the same value, as people compare it to be sure they are talking to each
    // other.
    EXPECT_EQ(widget<QLabel>(*bob.app, "fingerprintLabel")->text(), fingerprint);
    EXPECT_TRUE(widget<QPushButton>(*alice.app, "sendButton")->isEnabled());
    // The connecting worker says "connected" after the session's start, by when the poll thread
    // may have paired already (the peer's hello was waiting): that never undoes the paired look.
    alice.app->event_sink()("connected", nlohmann::json::object());
    alice.app->process_events();
    EXPECT_EQ(sidebar(*alice.app).status(), QStringLiteral("Encrypted session active"));
    // The chat lines below are headed with the peer's name, so both names must be known before the
    // first message goes out.
    ASSERT_TRUE(run_until([&] {
        return widget<QLabel>(*alice.app, "peerLabel")->text() == QStringLiteral("# Bob") &&
               widget<QLabel>(*bob.app, "peerLabel")->text() == QStringLiteral("# Alice");
    }));

    // Alice types and presses Return.
    QTest::keyClicks(alice_input, QStringLiteral("Hello Bob"));
    QTest::keyClick(alice_input, Qt::Key_Return);
    // Sending empties the box at once, without waiting for the message to reach Bob.
    EXPECT_EQ(alice_input->toPlainText(), QString());
    // The line breaks are part of the match: the message must stand on its own line, followed by
    // an empty one.
    ASSERT_TRUE(run_until([&] { return bob.chat_contains("\nHello Bob\n\n"); }));
    EXPECT_TRUE(bob.chat_contains("Alice  "));
    ASSERT_TRUE(run_until([&] { return alice.chat_contains("You  "); }));

    // Bob answers over two lines; blanks alone send nothing.
    QTest::keyClicks(bob_input, QStringLiteral("  "));
    // Shift+Return adds a line break and plain Return sends. The text is then two blanks and a
    // break, which counts as empty, so the plain Return sends nothing and adds no second break: "
    // \n" is left as it was.
    QTest::keyClick(bob_input, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClick(bob_input, Qt::Key_Return);
    EXPECT_EQ(bob_input->toPlainText(), QStringLiteral("  \n"));
    bob_input->clear();
    QTest::keyClicks(bob_input, QStringLiteral("Hi Alice"));
    QTest::keyClick(bob_input, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(bob_input, QStringLiteral("second line"));
    // The button must send the same way as the key, with the inner line break kept.
    widget<QPushButton>(*bob.app, "sendButton")->click();
    ASSERT_TRUE(run_until([&] { return alice.chat_contains("\nHi Alice\nsecond line\n\n"); }));
    EXPECT_TRUE(alice.chat_contains("Bob  "));
    ASSERT_TRUE(run_until([&] { return bob.chat_contains("You  "); }));
    save_screenshot_if_asked(alice.app.get(), QStringLiteral("paired"));

    // One session per run.
    widget<QPushButton>(*alice.app, "connectButton")->click();
    // The sole information box of Alice's whole run. The early message was answered in the chat,
    // not with a box.
    ASSERT_EQ(alice.dialogs->boxes(QStringLiteral("info")).size(), 1u);
    EXPECT_EQ(alice.dialogs->shown.back().title, QStringLiteral("Already connected"));
    EXPECT_EQ(alice.dialogs->shown.back().text,
              QStringLiteral("Restart the app to connect to a different invite."));

    // Closing stops the session.
    const auto session = alice.app->shared().session();
    alice.app->close();
    // The session was fetched before the close, so it can still be asked afterwards whether it was
    // told to stop.
    EXPECT_TRUE(session->is_stopping());
    EXPECT_EQ(load_config(alice.settings_path())["relay_url"].get<std::string>(), relay.url());
}

}  // namespace
}  // namespace velorin::testing
