// SPDX-License-Identifier: Apache-2.0
// The event pump, the dispatcher's generic branches, the chat log's entries and the composer's
// keys, on a real window.

#include <gtest/gtest.h>

#include <stdexcept>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>

#include "client_gui/window/palette.hpp"
#include "gui/app_test_support.hpp"

namespace velorin::testing {
namespace {

// Queues named JSON events on a real window and checks what their handlers leave in the chat log,
// sidebar, header and buttons. The fixture's deliver() puts a batch in the sink and runs the pump
// on the test's own thread, so results can be checked as soon as it returns. Log assertions mostly
// look at the text after this greeting, which a new window shows first, and a clock the fixture
// controls makes the entry headers predictable. Colours and fonts are read back from the
// document's character formats, since the plain text cannot show them.
const std::string GREETING =
    "Your messages, invite metadata, and files are encrypted before reaching the relay.\n\n";

// The format of the first character of the first occurrence of `text` in the chat log.
QTextCharFormat format_of(const VelorinApp& app, const QString& text) {
    // The search starts at the top of the document, which is why the first occurrence wins. A
    // missing text is recorded with EXPECT, because ASSERT cannot be used in a function that
    // returns a value.
    QTextCursor found = widget<QTextEdit>(app, "chatLog")->document()->find(text);
    EXPECT_FALSE(found.isNull()) << text.toStdString();
    QTextCursor at(widget<QTextEdit>(app, "chatLog")->document());
    // charFormat() describes the character before the cursor, so the cursor must stand one past
    // the start of the match: for a match at 10 it goes to 11. Without the + 1, a match in the
    // middle of a line would give the format of the character in front of it.
    at.setPosition(found.selectionStart() + 1);
    return at.charFormat();
}

QColor colour_of(const VelorinApp& app, const QString& text) {
    // This is the colour stored with the text itself; one that came only from the widget's palette
    // or style sheet would not be seen here.
    return format_of(app, text).foreground().color();
}

class AppEventPump : public ::testing::Test {
  protected:
    AppEventPump() : app(SET_UP_SETTINGS) {
        // The lambda reads the member through this each time it is called, so a test changes the
        // time of later entries just by assigning to now.
        app.app->set_clock([this] { return now; });
    }

    // Queues the events as a background thread would and lets the pump handle them.
    void deliver(std::initializer_list<std::pair<std::string, nlohmann::json>> events) {
        // The whole batch is queued before the pump runs, so events later in the list are already
        // waiting while the earlier ones are handled.
        for (const auto& [type, payload] : events) {
            app.app->event_sink()(type, payload);
        }
        app.app->process_events();
    }

    std::string log_after_greeting() const {
        const std::string text = app.chat_text();
        // The greeting is cut off by length, not compared. The min() matters for a shorter log:
        // substr() throws when the start lies past the end, whereas here the result is an empty
        // string.
        return text.substr(std::min(text.size(), GREETING.size()));
    }

    WindowUnderTest app;
    QTime now{9, 5};
};

TEST_F(AppEventPump, EmptyTextsAddNothing) {
    // Covers a missing text, an empty one, a missing message object and a message with only a
    // name. The last event has a text but no known type, so the type decides whether anything is
    // shown.
    deliver({{"log", nlohmann::json::object()},
             {"log", {{"text", ""}}},
             {"chat", nlohmann::json::object()},
             {"chat", {{"message", {{"display_name", "Mallory"}}}}},
             {"chat_sent", {{"message", {{"text", ""}}}}},
             {"no_such_event", {{"text", "ignored"}}}});
    EXPECT_EQ(app.chat_text(), GREETING);
}

// Red says that something needs the person; the next status, good news or not, takes the normal
// colour again.
TEST_F(AppEventPump, ErrorWithoutTextTurnsTheStatusRedUntilTheNextStatus) {
    deliver({{"error", nlohmann::json::object()}});
    EXPECT_EQ(log_after_greeting(), "Error: \n\n");
    EXPECT_EQ(colour_of(*app.app, QStringLiteral("Error: ")), QColor(RED));
    EXPECT_EQ(sidebar(*app.app).status(), QStringLiteral("Needs attention"));
    EXPECT_EQ(sidebar(*app.app).status_colour(), QString::fromLatin1(RED));

    deliver({{"connected", nlohmann::json::object()}});
    EXPECT_EQ(sidebar(*app.app).status(), QStringLiteral("Waiting for peer"));
    // The normal colour depends on the state: muted before pairing, green once "ready" has
    // arrived.
    EXPECT_EQ(sidebar(*app.app).status_colour(), QString::fromLatin1(MUTED));
    deliver({{"error", {{"text", "relay hiccup"}}}});
    EXPECT_EQ(sidebar(*app.app).status_colour(), QString::fromLatin1(RED));

    deliver({{"ready", {{"fingerprint", "AB12-CD34"}, {"text", "Securely paired with X."}}}});
    EXPECT_EQ(sidebar(*app.app).status(), QStringLiteral("Encrypted session active"));
    EXPECT_EQ(sidebar(*app.app).status_colour(), QString::fromLatin1(GREEN));
    EXPECT_EQ(widget<QLabel>(*app.app, "fingerprintLabel")->text(),
              QStringLiteral("Session fingerprint: AB12-CD34"));
    EXPECT_TRUE(widget<QPushButton>(*app.app, "sendButton")->isEnabled());
    EXPECT_TRUE(widget<QPushButton>(*app.app, "attachButton")->isEnabled());
    EXPECT_EQ(colour_of(*app.app, QStringLiteral("Securely paired")), QColor(MUTED));

    // A repeated "ready" is handled in full again; one without a fingerprint shows an empty one.
    deliver({{"ready", {{"text", "Securely paired with X."}}}});
    EXPECT_EQ(widget<QLabel>(*app.app, "fingerprintLabel")->text(),
              QStringLiteral("Session fingerprint: "));
    // The "connected" event had no text and left no line, while each "ready" added its own even
    // though the texts are equal.
    EXPECT_EQ(log_after_greeting(),
              "Error: \n\nError: relay hiccup\n\nSecurely paired with X.\n\n"
              "Securely paired with X.\n\n");
    // An error while paired is red until the next status, which is green again.
    deliver({{"error", {{"text", "send failed"}}}, {"invite_created", {{"code", "QVL1-X"}}}});
    EXPECT_EQ(sidebar(*app.app).status(), QStringLiteral("Invite ready"));
    EXPECT_EQ(sidebar(*app.app).status_colour(), QString::fromLatin1(GREEN));
}

TEST_F(AppEventPump, PeerNamesTheHeaderAndTheChatEntries) {
    deliver({{"peer", {{"name", "<b>Alice</b>"}, {"text", "Peer identified as <b>Alice</b>."}}},
             {"chat", {{"message", {{"text", "hi\nthere"}, {"display_name", "ignored"}}}}}});
    // The name comes from the "peer" event; the display_name inside the chat message has no effect
    // on the entry's header.
    EXPECT_EQ(chat_log(*app.app).peer_name(), "<b>Alice</b>");
    EXPECT_EQ(widget<QLabel>(*app.app, "peerLabel")->text(), QStringLiteral("# <b>Alice</b>"));
    // With plain text the label shows the tags as typed. A label that detected rich text would
    // swallow them and show a bold name instead.
    EXPECT_EQ(widget<QLabel>(*app.app, "peerLabel")->textFormat(), Qt::PlainText);
    EXPECT_EQ(log_after_greeting(),
              "Peer identified as <b>Alice</b>.\n\n<b>Alice</b>  9:05 AM\nhi\nthere\n\n");
    EXPECT_FALSE(format_of(*app.app, QStringLiteral("hi")).font().bold());

    // A "peer" event without a name does not keep the earlier one: the name falls back to "Peer"
    // in both the log and the header.
    deliver({{"peer", {{"text", "Peer identified as ."}}}});
    EXPECT_EQ(chat_log(*app.app).peer_name(), "Peer");
    EXPECT_EQ(widget<QLabel>(*app.app, "peerLabel")->text(), QStringLiteral("# Peer"));
}

TEST_F(AppEventPump, HeadersUseTheTwelveHourClockAndTheNameStyles) {
    struct Case {
        QTime time;
        std::string shown;
    };
    // The edges of the 12-hour clock: 12:30 stays 12 and becomes PM, 23:59 becomes 11 PM, and hour
    // 0 is shown as 12 AM. Each body repeats its time, so a search can match only its own entry.
    for (const Case& c : {Case{{9, 5}, "9:05 AM"}, Case{{12, 30}, "12:30 PM"},
                          Case{{23, 59}, "11:59 PM"}, Case{{0, 10}, "12:10 AM"}}) {
        now = c.time;
        deliver({{"chat", {{"message", {{"text", "at " + c.shown}}}}}});
        EXPECT_TRUE(app.chat_contains("Peer  " + c.shown + "\nat " + c.shown + "\n\n")) << c.shown;
    }
    // The loop left now at 0:10, so this entry and the later ones in the test are headed 12:10 AM.
    deliver({{"chat_sent", {{"message", {{"text", "mine"}}}}}});
    EXPECT_TRUE(app.chat_contains("You  12:10 AM\nmine\n\n"));

    const QColor local("#f0b232");
    const QColor remote("#57a6ff");
    EXPECT_EQ(colour_of(*app.app, QStringLiteral("Peer  9:05")), remote);
    EXPECT_TRUE(format_of(*app.app, QStringLiteral("Peer  9:05")).font().bold());
    EXPECT_EQ(colour_of(*app.app, QStringLiteral("You  12:10")), local);
    EXPECT_EQ(colour_of(*app.app, QStringLiteral("mine")), QColor(TEXT));

    // A peer calling itself "You": its file entries take the local style, its chat the remote.
    deliver({{"peer", {{"name", "You"}}}, {"chat", {{"message", {{"text", "peer says"}}}}}});
    chat_log(*app.app).append_file("You", "report.pdf");
    // Both headers read "You  12:10 AM", so only the following line tells them apart.
    // QTextDocument::find() does not match across paragraphs; the search therefore runs on the
    // plain text, whose indexes serve as cursor positions.
    const QString text = widget<QTextEdit>(*app.app, "chatLog")->toPlainText();
    QTextCursor chat_header(widget<QTextEdit>(*app.app, "chatLog")->document());
    chat_header.setPosition(text.lastIndexOf(QStringLiteral("You  12:10 AM\npeer says")) + 1);
    EXPECT_EQ(chat_header.charFormat().foreground().color(), remote);
    QTextCursor file_header(widget<QTextEdit>(*app.app, "chatLog")->document());
    file_header.setPosition(text.lastIndexOf(QStringLiteral("You  12:10 AM\nreport.pdf")) + 1);
    EXPECT_EQ(file_header.charFormat().foreground().color(), local);
    EXPECT_EQ(colour_of(*app.app, QStringLiteral("report.pdf")), QColor(GREEN));
    // An empty file name still makes a complete entry: the header, an empty line and the blank
    // line after it.
    chat_log(*app.app).append_file("Bob", "");
    EXPECT_TRUE(app.chat_contains("Bob  12:10 AM\n\n\n"));
}

TEST_F(AppEventPump, HandlesEverythingQueuedAndSurvivesAFailingHandler) {
    // The exception must stop at the pump: it becomes a log line with the event's type and the
    // exception's message, and the events behind it are still handled.
    app.app->on_event("explode", [](const nlohmann::json&, const std::string&) {
        throw std::runtime_error("bad payload");
    });
    app.app->on_event("chain", [this](const nlohmann::json&, const std::string&) {
        app.app->event_sink()("log", {{"text", "queued by a handler"}});
    });
    deliver({{"log", {{"text", "first"}}},
             {"explode", nlohmann::json::object()},
             {"chain", nlohmann::json::object()},
             {"log", {{"text", "second"}}}});
    // An event queued by a handler goes behind those already waiting, so it follows "second", yet
    // it is handled within the same process_events() call.
    EXPECT_EQ(log_after_greeting(),
              "first\n\nCould not handle the explode event: bad payload\n\nsecond\n\n"
              "queued by a handler\n\n");

    // The pump keeps running on its own timer after the failure.
    app.app->event_sink()("log", {{"text", "later"}});
    // Nothing calls process_events() directly here, so the line can only appear if the timer still
    // fires.
    EXPECT_TRUE(run_until([&] { return app.chat_contains("later"); }, std::chrono::seconds(2)));
}

TEST_F(AppEventPump, EveryAppendScrollsToTheEnd) {
    app.app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.app.get()));
    for (int line = 0; line < 60; ++line) {
        chat_log(*app.app).append_system("line " + std::to_string(line));
    }
    QScrollBar* bar = widget<QTextEdit>(*app.app, "chatLog")->verticalScrollBar();
    // Without overflow, value and maximum would both be 0 and the final check would pass without
    // any scrolling.
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(0);
    deliver({{"log", {{"text", "newest"}}}});
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(AppEventPump, ABoxOpenedByAHandlerSeesTheLogUpToDate) {
    app.app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.app.get()));
    bool scrolled_to_new_end = false;
    // The hook runs while the handler is still waiting for its answer, so the scroll position is
    // captured at that moment and not after the pump has finished.
    app.dialogs->on_show = [&] {
        QScrollBar* bar = widget<QTextEdit>(*app.app, "chatLog")->verticalScrollBar();
        scrolled_to_new_end = bar->maximum() > 0 && bar->value() == bar->maximum();
    };
    for (int line = 0; line < 60; ++line) {
        // The lines are only queued here. The deliver() below handles them in the same pass as the
        // offer, so the box opens before that pass has ended.
        app.app->event_sink()("log", {{"text", "line " + std::to_string(line)}});
    }
    // With no session, an offer's handler asks whether to download it.
    deliver({{"file_offer", {{"offer", {{"file_id", "F"}, {"filename", "a.txt"}, {"size", 1}}}}}});
    ASSERT_EQ(app.dialogs->boxes(QStringLiteral("question")).size(), 1u);
    EXPECT_TRUE(scrolled_to_new_end);
}

TEST_F(AppEventPump, ComposerKeysWhileNotPaired) {
    QPlainTextEdit* input = widget<QPlainTextEdit>(*app.app, "messageInput");
    input->setFocus();
    QTest::keyClicks(input, QStringLiteral("one"));
    QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(input, QStringLiteral("two"));
    EXPECT_EQ(input->toPlainText(), QStringLiteral("one\ntwo"));

    // Without Shift, Return tries to send. The refusal leaves the typed text in place, so it is
    // not lost.
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_EQ(input->toPlainText(), QStringLiteral("one\ntwo"));
    EXPECT_EQ(log_after_greeting(), "Pair with someone before chatting or sending files.\n\n");

    // Send is disabled while unpaired, and click() does nothing on a disabled button.
    widget<QPushButton>(*app.app, "sendButton")
        ->setEnabled(true);  // the button runs the same command
    widget<QPushButton>(*app.app, "sendButton")->click();
    EXPECT_EQ(input->toPlainText(), QStringLiteral("one\ntwo"));
    EXPECT_EQ(log_after_greeting(),
              "Pair with someone before chatting or sending files.\n\n"
              "Pair with someone before chatting or sending files.\n\n");
}

}  // namespace
}  // namespace velorin::testing
