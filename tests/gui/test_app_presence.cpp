// SPDX-License-Identifier: Apache-2.0
// A peer that leaves, goes silent or comes back, as the window shows it: the header, the Send
// button, the chat log's lines and the delivered marks; Connect on the contact the session waits
// for; transfer rows the peer's leaving ended. Two real windows through a relay, and single
// windows fed the session's events.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QTreeWidget>

#include "client_gui/window/palette.hpp"
#include "gui/paired_windows.hpp"
#include "velorin/contacts/invite.hpp"

namespace velorin::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Tests presence at two levels. The end-to-end test pairs two windows through a relay, closes one
// and brings it back through its saved contact; its steps build on each other, so their order
// matters. The AppPresence tests hand events to a single window and check the outcome as soon as
// deliver() returns, which lets them set exact IDs, times and orders of arrival. Both levels look
// for this check mark, which the log adds to the header of a chat once its delivery is reported.
const QString DELIVERED = QStringLiteral("\u2713");

// The silence limit is three heartbeat intervals (0.6 s against 0.2 s). It has to stay well above
// one interval, or a peer that is still there would seem silent between two heartbeats.
SessionTimings presence_timings() {
    SessionTimings timings = fast_session_timings();
    timings.heartbeat_seconds = 0.2;
    timings.peer_silence_seconds = 0.6;
    return timings;
}

QLabel* presence_label(const VelorinApp& app) {
    return widget<QLabel>(app, "presenceLabel");
}

// The tooltip of the first character of the last `text` in the chat log.
QString tooltip_at(const VelorinApp& app, const QString& text) {
    // Searching backward from the end of the document finds the latest entry when the same text
    // occurs more than once.
    QTextDocument* document = widget<QTextEdit>(app, "chatLog")->document();
    const QTextCursor found =
        document->find(text, document->characterCount(), QTextDocument::FindBackward);
    // A missing text gives a readable placeholder instead of an empty string, so a failed
    // comparison shows that the text was absent and not merely without a tooltip.
    if (found.isNull()) {
        return QStringLiteral("(no such text)");
    }
    QTextCursor at(document);
    // charFormat() looks at the character before the cursor, hence one past the start of the
    // match.
    at.setPosition(found.selectionStart() + 1);
    return at.charFormat().toolTip();
}

// Replaces whatever the message box held and sends with Return instead of the button. The key
// still reaches the send path while the Send button is disabled, which the end-to-end test relies
// on when the peer is away.
void send_typed(VelorinApp& app, const QString& text) {
    widget<QPlainTextEdit>(app, "messageInput")->setPlainText(text);
    QTest::keyClick(widget<QPlainTextEdit>(app, "messageInput"), Qt::Key_Return);
}

void select_contact(VelorinApp& app, const std::string& id) {
    auto* tree = widget<QTreeWidget>(app, "contactTree");
    for (int row = 0; row < tree->topLevelItemCount(); ++row) {
        // Rows are matched by the contact ID kept in the first column's user data, not by the
        // visible name.
        if (tree->topLevelItem(row)->data(0, Qt::UserRole).toString().toStdString() == id) {
            tree->setCurrentItem(tree->topLevelItem(row));
            return;
        }
    }
    // FAIL() ends only this helper. The test that called it carries on, with the failure recorded.
    FAIL() << "no contact " << id;
}

TEST(AppPresenceEndToEnd, AClosedWindowIsToldReopenedAndTakenBackThroughTheSavedContact) {
    PairedWindows windows;
    // Both windows get the short timings before pairing, so that the session they start uses them.
    for (WindowUnderTest* window : {&windows.alice, &windows.bob}) {
        window->app->set_session_timings(presence_timings());
    }
    // Taken before pairing starts, so the 5.5 seconds waited for further down include the time
    // that pairing itself needs.
    const auto paired_at = Clock::now();
    ASSERT_NO_FATAL_FAILURE(windows.pair_with_invite());
    WindowUnderTest& alice = windows.alice;
    WindowUnderTest& bob = windows.bob;
    // The session ID in the invite is also the ID of the saved contact, so this one value finds
    // the right row in both Alice's and Bob's table.
    const std::string contact_id =
        parse_invite(widget<QLineEdit>(*alice.app, "codeEntry")->text().toStdString())
            .pair_code.session_id;
    // The contact has to be saved before Alice's window closes, because the reopened window
    // connects through it.
    ASSERT_TRUE(run_until([&] { return contacts_panel(*alice.app).contacts().size() == 1; }));
    const QString first_fingerprint = widget<QLabel>(*bob.app, "fingerprintLabel")->text();

    // A chat that arrived gets its mark, with the time in its tooltip.
    send_typed(*alice.app, QStringLiteral("hello Bob"));
    ASSERT_TRUE(run_until([&] { return alice.chat_text().find("\u2713") != std::string::npos; }))
        << alice.chat_text();
    // The mark stands at the end of the header line, after the time, and leaves the message below
    // it unchanged.
    EXPECT_NE(alice.chat_text().find("  \u2713\nhello Bob\n\n"), std::string::npos);
    EXPECT_TRUE(tooltip_at(*alice.app, DELIVERED).startsWith(QStringLiteral("Delivered at ")));
    EXPECT_TRUE(presence_label(*bob.app)->isHidden());

    // Closing the window tells Bob at once.
    const auto closed_at = Clock::now();
    alice.app->close();
    ASSERT_TRUE(
        run_until([&] { return bob.chat_contains("Alice left.\n\n"); }, std::chrono::seconds(2)))
        << bob.chat_text();
    EXPECT_LT(Clock::now() - closed_at, std::chrono::seconds(2));
    EXPECT_FALSE(presence_label(*bob.app)->isHidden());
    EXPECT_EQ(presence_label(*bob.app)->text(), QStringLiteral("Waiting for Alice to come back"));
    // The button is off, but Return in the message box still works, so the refusal below has to
    // come from the send path itself.
    EXPECT_FALSE(widget<QPushButton>(*bob.app, "sendButton")->isEnabled());
    EXPECT_EQ(sidebar(*bob.app).status(), QStringLiteral("Waiting for Alice"));
    // Return while she is away keeps the text for later.
    send_typed(*bob.app, QStringLiteral("are you there, Alice?"));
    EXPECT_TRUE(bob.chat_contains("Alice is away right now: try again once Alice is back."));
    EXPECT_EQ(widget<QPlainTextEdit>(*bob.app, "messageInput")->toPlainText(),
              QStringLiteral("are you there, Alice?"));
    // Connect on her contact is the session that waits for her, not a restart.
    const std::size_t boxes = bob.dialogs->shown.size();
    select_contact(*bob.app, contact_id);
    widget<QPushButton>(*bob.app, "contactConnectButton")->click();
    // An unchanged number of boxes shows that Connect answered with a line in the log and not with
    // a dialog.
    EXPECT_EQ(bob.dialogs->shown.size(), boxes);
    EXPECT_TRUE(
        bob.chat_contains("Already waiting for Alice to come back: Alice's window joins "
                          "this session when it connects."));

    // Her window opens again and connects through the saved contact; Bob's stays as it is.
    std::this_thread::sleep_until(paired_at + std::chrono::milliseconds(5500));
    // The relay configuration and the short timings are applied again after reopening, and before
    // Connect, so that the new session starts with them.
    alice.reopen();
    windows.configure(alice);
    alice.app->set_session_timings(presence_timings());
    select_contact(*alice.app, contact_id);
    const auto connected_at = Clock::now();
    widget<QPushButton>(*alice.app, "contactConnectButton")->click();
    // Each window learns of the new pairing on its own, so the wait covers both: Alice's window is
    // paired, and Bob's has logged her return and enabled Send again.
    ASSERT_TRUE(run_until(
        [&] {
            return PairedWindows::paired(alice) && bob.chat_contains("Alice is back.") &&
                   widget<QPushButton>(*bob.app, "sendButton")->isEnabled();
        },
        std::chrono::seconds(5)))
        << alice.chat_text() << "\n---\n"
        << bob.chat_text();
    // The wait above allows 5 seconds, so a pairing that takes between 3 and 5 is reported as too
    // slow while the remaining checks still run.
    EXPECT_LT(Clock::now() - connected_at, std::chrono::seconds(3)) << "paired again within 3 s";
    const QString fingerprint = widget<QLabel>(*alice.app, "fingerprintLabel")->text();
    // Coming back in a new window sets up new keys, so the fingerprint must differ from the first
    // one, and both sides must show the same new value.
    EXPECT_NE(fingerprint, first_fingerprint);
    EXPECT_EQ(widget<QLabel>(*bob.app, "fingerprintLabel")->text(), fingerprint);
    // The label's prefix is cut off, because the log line names the bare fingerprint: "Session
    // fingerprint: AB12" would leave "AB12".
    EXPECT_TRUE(bob.chat_contains(
        "Alice is back. The fingerprint changed to " +
        fingerprint.mid(QStringLiteral("Session fingerprint: ").size()).toStdString() +
        ": compare it again.\n\n"));
    EXPECT_TRUE(presence_label(*bob.app)->isHidden());
    EXPECT_EQ(sidebar(*bob.app).status(), QStringLiteral("Encrypted session active"));

    // What Bob kept typing goes out now, and arrives.
    widget<QPushButton>(*bob.app, "sendButton")->click();
    // The text is the one Bob's earlier Return left in the message box; nothing has typed it again
    // since.
    EXPECT_TRUE(run_until([&] { return alice.chat_contains("are you there, Alice?"); }));
    // Bob's earlier attempt was refused, so this is his first chat to go out and a mark in his log
    // can only belong to it.
    EXPECT_TRUE(run_until([&] { return bob.chat_text().find("\u2713") != std::string::npos; }));
    save_screenshot_if_asked(bob.app.get(), QStringLiteral("presence-back-bob"));
    // An ordinary leave and return must not show up as an error on either side, nor may the
    // returning peer be taken for another one.
    for (const WindowUnderTest* window : {&alice, &bob}) {
        EXPECT_FALSE(window->chat_contains("Error:")) << window->chat_text();
        EXPECT_FALSE(window->chat_contains("Another peer tried to join"));
    }
}

// A single window whose peer exists only in the events a test delivers, so there is no second
// window to wait for.
class AppPresence : public ::testing::Test {
  protected:
    AppPresence() {
        use_private_user_folders();
        // Fixes the time at 9:05, which makes entry headers and delivery tooltips exact.
        window.app->set_clock([] { return QTime(9, 5); });
    }

    void deliver(const std::string& type, const nlohmann::json& payload) {
        // The event is queued and handled before the call returns, so two calls in a row also fix
        // the order in which the window sees them.
        window.app->event_sink()(type, payload);
        window.app->process_events();
    }

    WindowUnderTest window;
};

TEST_F(AppPresence, OfflineAndBackInTheHeaderAndTheLog) {
    deliver("ready", {{"text", "Securely paired with X. Fingerprint: F1"}, {"fingerprint", "F1"}});
    deliver("peer", {{"text", "Peer identified as Alice."}, {"name", "Alice"}});
    deliver("peer_offline", {{"text", "Alice seems to be offline."}, {"name", "Alice"}});
    EXPECT_EQ(presence_label(*window.app)->text(), QStringLiteral("Alice seems to be offline"));
    EXPECT_FALSE(presence_label(*window.app)->isHidden());
    EXPECT_TRUE(presence_label(*window.app)->styleSheet().contains(QString::fromLatin1(MUTED)));
    // Being offline turns off Send and Attach although the session has already been "ready"; the
    // pairing alone does not keep them enabled.
    EXPECT_FALSE(widget<QPushButton>(*window.app, "sendButton")->isEnabled());
    EXPECT_FALSE(widget<QPushButton>(*window.app, "attachButton")->isEnabled());
    EXPECT_EQ(sidebar(*window.app).status(), QStringLiteral("Alice is offline"));

    // Heard again: same keys, the fingerprint stays.
    deliver("peer_back", {{"text", "Alice is back."}, {"name", "Alice"}, {"rejoined", false}});
    // The event says rejoined is false and carries no fingerprint, so the label has to keep F1.
    EXPECT_TRUE(presence_label(*window.app)->isHidden());
    EXPECT_TRUE(widget<QPushButton>(*window.app, "sendButton")->isEnabled());
    EXPECT_EQ(widget<QLabel>(*window.app, "fingerprintLabel")->text(),
              QStringLiteral("Session fingerprint: F1"));
    EXPECT_EQ(sidebar(*window.app).status(), QStringLiteral("Encrypted session active"));
    // The two lines follow each other directly, so nothing else was logged between leaving and
    // returning.
    EXPECT_TRUE(window.chat_contains("Alice seems to be offline.\n\nAlice is back.\n\n"));
    EXPECT_FALSE(window.chat_contains("Error:"));
}

TEST_F(AppPresence, ChatsAreMarkedDeliveredOrNotDelivered) {
    // Three chats: A, B and one without an ID. The last can never be matched to a report, so its
    // header must stay bare.
    deliver("chat_sent", {{"message", {{"id", "A"}, {"text", "first"}}}});
    deliver("chat_sent", {{"message", {{"id", "B"}, {"text", "second"}}}});
    deliver("chat_sent", {{"message", {{"text", "no id"}}}});
    // The reports arrive in a different order from the chats, B before A, so a mark has to find
    // its entry by ID and not by position.
    deliver("chat_delivered", {{"id", "B"}, {"text", "Delivered: second"}});
    deliver("chat_not_delivered", {{"id", "A"}, {"text", "Not delivered: first"}});
    // An ID that belongs to no entry must change nothing.
    deliver("chat_delivered", {{"id", "unknown"}});
    EXPECT_NE(window.chat_text().find("You  9:05 AM  not delivered\nfirst\n\n"
                                      "You  9:05 AM  \u2713\nsecond\n\n"
                                      "You  9:05 AM\nno id\n\n"),
              std::string::npos)
        << window.chat_text();
    EXPECT_EQ(tooltip_at(*window.app, DELIVERED), QStringLiteral("Delivered at 9:05 AM"));
    EXPECT_FALSE(tooltip_at(*window.app, QStringLiteral("not delivered")).isEmpty());

    // The peer was only asleep: its late acknowledgement replaces the mark.
    window.app->set_clock([] { return QTime(14, 30); });
    // The first report replaces "not delivered" with the check mark; the second, a duplicate
    // without a text, must not add another.
    deliver("chat_delivered", {{"id", "A"}, {"text", "Delivered: first"}});
    deliver("chat_delivered", {{"id", "A"}});
    // The header keeps 9:05, the time of sending, although the clock now says 14:30; only the
    // mark's tooltip takes the later time, as 2:30 PM.
    EXPECT_NE(window.chat_text().find("You  9:05 AM  \u2713\nfirst\n\n"
                                      "You  9:05 AM  \u2713\nsecond\n\n"),
              std::string::npos)
        << window.chat_text();
    EXPECT_FALSE(window.chat_contains("not delivered"));
    const QTextDocument* document = widget<QTextEdit>(*window.app, "chatLog")->document();
    // This search runs forward, unlike tooltip_at(), because chat A is the first entry and its
    // mark was the last to be set.
    QTextCursor first_mark = document->find(DELIVERED);
    QTextCursor at(first_mark);
    at.setPosition(first_mark.selectionStart() + 1);
    EXPECT_EQ(at.charFormat().toolTip(), QStringLiteral("Delivered at 2:30 PM"));
}

TEST_F(AppPresence, ARowThePeersLeavingEndedCarriesOnWhenTheFileIsOfferedAgain) {
    // The answers are scripted ahead: "no" to the download question, so the offer gets its row
    // without a download being started.
    window.dialogs->yes_no_answers = {false};
    const nlohmann::json offer = {{"file_id", "OLD"},   {"filename", "report.pdf"},
                                  {"size", 5000000},    {"chunks", 5},
                                  {"sha256", "abc123"}, {"streaming", true}};
    deliver("file_offer", {{"offer", offer}});
    // The peer_left flag sets this apart from an ordinary cancel: the row reads "Peer left".
    // Although retryable is true as well, Retry stays disabled until the file is offered again.
    deliver("cancelled", {{"id", "OLD"},
                          {"direction", "receive"},
                          {"filename", "report.pdf"},
                          {"size", 5000000},
                          {"peer_left", true},
                          {"retryable", true},
                          {"text", "Stopped receiving report.pdf: Alice left."}});
    EXPECT_EQ(transfer_record(*window.app, "OLD").status, "Peer left");

    // Before it is sent again, Retry is off and its tooltip says what it waits for.
    auto* tree = widget<QTreeWidget>(*window.app, "transferTree");
    // The transfer buttons act on the selected row, so it has to be selected before Retry's state
    // says anything about it.
    tree->setCurrentItem(tree->topLevelItem(0));
    auto* retry = widget<QPushButton>(*window.app, "retryTransferButton");
    EXPECT_FALSE(retry->isEnabled());
    EXPECT_EQ(retry->toolTip(),
              QStringLiteral("The sender left before the file arrived. Once they are back and "
                             "send it again, the download resumes from what arrived."));

    // The same content offered again under a new ID takes that row; another file does not.
    window.dialogs->yes_no_answers = {false, false};
    // Only the ID differs from the first offer. Name, size and digest are equal, which is what
    // lets the new offer take over the old row.
    nlohmann::json again = offer;
    again["file_id"] = "NEW";
    deliver("file_offer", {{"offer", again}});
    nlohmann::json other = offer;
    other["file_id"] = "OTHER";
    // Same name and size but another digest, so this is different content and has to get a row of
    // its own.
    other["sha256"] = "fff";
    deliver("file_offer", {{"offer", other}});
    EXPECT_EQ(transfers_panel(*window.app).record("OLD"), nullptr);
    EXPECT_EQ(transfer_record(*window.app, "NEW").filename, "report.pdf");
    // Three offers leave two rows: OLD turned into NEW, and OTHER was added.
    EXPECT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_TRUE(transfers_panel(*window.app).has_offer("NEW"));
    EXPECT_FALSE(transfers_panel(*window.app).has_offer("OLD"));
}

TEST_F(AppPresence, ConnectOnAnotherContactStillNeedsARestart) {
    // Connect can only conflict with a session that already exists, so one is published first. The
    // pending contact ID, set below, then says which contact it belongs to.
    window.app->shared().publish_session(
        SecureSession::create("http://127.0.0.1:1", generate_pair_code(), "", {}));
    contacts_panel(*window.app)
        .replace_contacts({{{"id", "OTHER"}, {"name", "Kim"}, {"last_connected_at", 1}}});
    // The table has to be rebuilt from the replaced contacts before select_contact() can find the
    // row.
    contacts_panel(*window.app).refresh_table();
    // The session belongs to MINE while the selected row is OTHER, and this mismatch is what leads
    // to the restart message.
    contacts_panel(*window.app).set_pending_contact_id("MINE");
    select_contact(*window.app, "OTHER");
    widget<QPushButton>(*window.app, "contactConnectButton")->click();
    ASSERT_FALSE(window.dialogs->shown.empty());
    EXPECT_EQ(window.dialogs->shown.back().text,
              QStringLiteral("Restart the app to connect to a different contact."));

    // Its own contact: the session that is there already, still waiting for its first peer.
    contacts_panel(*window.app).set_pending_contact_id("OTHER");
    const std::size_t boxes = window.dialogs->shown.size();
    widget<QPushButton>(*window.app, "contactConnectButton")->click();
    // With the IDs equal, the same click opens no box and only writes to the log.
    EXPECT_EQ(window.dialogs->shown.size(), boxes);
    EXPECT_TRUE(window.chat_contains("Already waiting for Kim on this session.\n\n"));
}

}  // namespace
}  // namespace velorin::testing
