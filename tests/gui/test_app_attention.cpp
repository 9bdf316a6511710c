// SPDX-License-Identifier: Apache-2.0
// What a person in another window is told of an incoming chat or file, and the application-wide
// palette that dialogs and boxes take.

#include <gtest/gtest.h>

#include <vector>

#include <QColor>
#include <QFileDialog>
#include <QMessageBox>
#include <QTest>

#include "client_gui/desktop/attention.hpp"
#include "client_gui/window/app_palette.hpp"
#include "client_gui/window/palette.hpp"
#include "gui/app_test_support.hpp"

namespace velorin::testing {
namespace {

// Checks the notes raised for an incoming chat or file offer, from the folding of the text up to
// the window that raises them. The text cases and the two note builders are called directly. The
// fixture instead feeds events into a window and drains its queue by hand, with a recorder in
// place of the desktop's notifier. The last test compares the palette of parentless dialogs with
// the window's colour constants.
struct FirstWordsCase {
    // Becomes the end of the test's name, so it must be unique and hold no blanks or punctuation
    // but the underscore.
    const char* name;
    std::string text;
    int max_chars;
    QString expected;
};

class FirstWords : public ::testing::TestWithParam<FirstWordsCase> {};

TEST_P(FirstWords, FoldsAndCuts) {
    EXPECT_EQ(first_words(GetParam().text, GetParam().max_chars), GetParam().expected);
}

// A limit of 12 cuts "one two three four" at "one two thre", so the result goes back to the last
// whole word; "abcdefghijklmnop" has no blank to go back to and is cut at 8. The emoji takes two
// QChars, the eighth and ninth, so a plain cut at 8 would leave half of it; it is dropped whole.
INSTANTIATE_TEST_SUITE_P(
    Texts, FirstWords,
    ::testing::Values(
        FirstWordsCase{"short", "Hello Bob", 80, QStringLiteral("Hello Bob")},
        FirstWordsCase{"line_breaks_and_runs", "  Hi\n\n\tthere  you ", 80,
                       QStringLiteral("Hi there you")},
        FirstWordsCase{"escape_sequences", "\x1b[2Jgone\x07 \x7f!", 80,
                       QStringLiteral("[2Jgone !")},
        FirstWordsCase{"bidi_override", "abc\u202edef", 80, QStringLiteral("abc def")},
        FirstWordsCase{"cut_at_a_word", "one two three four", 12, QStringLiteral("one two…")},
        FirstWordsCase{"one_long_word", "abcdefghijklmnop", 8, QStringLiteral("abcdefgh…")},
        FirstWordsCase{"no_split_surrogate", "abcdefg\U0001F600xyz", 8, QStringLiteral("abcdefg…")},
        FirstWordsCase{"empty", "", 80, QString()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AttentionNotes, NameThePeerAndWhatArrived) {
    const AttentionNote chat = chat_attention("Alice", "See you\nat 9");
    EXPECT_EQ(chat.title, QStringLiteral("Alice"));
    EXPECT_EQ(chat.body, QStringLiteral("See you at 9"));
    const AttentionNote offer = offer_attention("Alice", "holiday photos.zip");
    EXPECT_EQ(offer.title, QStringLiteral("Alice sent a file"));
    EXPECT_EQ(offer.body, QStringLiteral("holiday photos.zip"));
}

class RecordingAttention final : public Attention {
  public:
    void request(QWidget*, const AttentionNote& note) override { notes.push_back(note); }
    std::vector<AttentionNote> notes;
};

class AppAttention : public ::testing::Test {
  protected:
    // The recorder has a default member initialiser, so it exists before this body runs although
    // it is declared after the window.
    AppAttention() { app.app->set_attention(recorder); }

    // Puts the event in through the sink and drains the queue on this thread, so the notes can be
    // checked on return without an event loop.
    void deliver(const std::string& type, const nlohmann::json& payload) {
        app.app->event_sink()(type, payload);
        app.app->process_events();
    }

    static nlohmann::json chat(const std::string& text) {
        return {{"message", {{"kind", "chat"}, {"text", text}}}};
    }

    WindowUnderTest app;
    std::shared_ptr<RecordingAttention> recorder = std::make_shared<RecordingAttention>();
};

TEST_F(AppAttention, ChatAndOfferInAnotherWindowAskForAttention) {
    // The window was not shown, so it cannot be the active one; the notes below depend on that.
    ASSERT_FALSE(app.app->isActiveWindow());
    deliver("peer", {{"name", "Alice"}, {"text", "Peer identified as Alice."}});
    deliver("chat", chat("Lunch at\none?"));
    deliver("file_offer",
            {{"offer",
              {{"file_id", "AAAAAAAAAAAAAAAAAAAAAA"}, {"filename", "notes.txt"}, {"size", 12}}}});
    // Three events give two notes: "peer" raises none, but it supplies the name used in both
    // titles.
    ASSERT_EQ(recorder->notes.size(), 2u);
    EXPECT_EQ(recorder->notes[0].title, QStringLiteral("Alice"));
    EXPECT_EQ(recorder->notes[0].body, QStringLiteral("Lunch at one?"));
    EXPECT_EQ(recorder->notes[1].title, QStringLiteral("Alice sent a file"));
    EXPECT_EQ(recorder->notes[1].body, QStringLiteral("notes.txt"));
}

TEST_F(AppAttention, ThePersonLookingAtTheWindowIsLeftAlone) {
    app.app->show();
    app.app->activateWindow();
    // Activation is asynchronous. Without this wait the chat could arrive while the window still
    // counts as inactive, and a note would be right.
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.app.get()));
    deliver("chat", chat("Hello"));
    EXPECT_TRUE(recorder->notes.empty());
    EXPECT_TRUE(app.chat_contains("Hello"));
}

TEST(AppPalette, BoxesAndFileDialogsTakeTheWindowColours) {
    WindowUnderTest app;
    QMessageBox box(QMessageBox::Question, QStringLiteral("Title"), QStringLiteral("Text"));
    QFileDialog picker;
    // A native picker is drawn by the desktop and would not show the Qt palette.
    picker.setOption(QFileDialog::DontUseNativeDialog);
    // Neither dialog has a parent, so the colours cannot be inherited from the window and must
    // come from the application.
    for (QWidget* dialog : std::initializer_list<QWidget*>{&box, &picker}) {
        const QPalette palette = dialog->palette();
        EXPECT_EQ(palette.color(QPalette::Window), QColor(BG));
        EXPECT_EQ(palette.color(QPalette::WindowText), QColor(TEXT));
        EXPECT_EQ(palette.color(QPalette::Base), QColor(INPUT));
        EXPECT_EQ(palette.color(QPalette::Button), QColor(PANEL_ALT));
        EXPECT_EQ(palette.color(QPalette::ButtonText), QColor(TEXT));
        EXPECT_EQ(palette.color(QPalette::Highlight), QColor(ACCENT));
    }
    // Disabled is a colour group of its own, which the loop above does not read.
    EXPECT_EQ(dark_palette().color(QPalette::Disabled, QPalette::ButtonText), QColor("#80848e"));
}

}  // namespace
}  // namespace velorin::testing
