// SPDX-License-Identifier: Apache-2.0
// Attaching and dropping files: the drop targets, the readiness check, the picker, the three
// outcomes of one path, drops of file URLs and list text on a paired window, and text dropped
// into the message input.

#include <gtest/gtest.h>

#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>

#include "gui/paired_windows.hpp"

namespace velorin::testing {
namespace {

// Drives real windows with synthetic drags, clicks and signals, then judges the outcome from the
// chat log, the transfer records and the bytes that land in the receiver's downloads. The first
// test uses a lone unpaired window; the later ones share a fixture that pairs two windows, with
// alice sending and bob receiving. A typical test writes source files, saves the chat text,
// performs the drop and compares what was appended. Log lines are checked straight after the
// action, while arrival has to be awaited with run_until. Pickers are scripted by queueing answers
// in dialogs before the click.
const std::string NOT_PAIRED = "Pair with someone before chatting or sending files.\n\n";

// The caller owns the data. Tests pass the dereferenced temporary straight to drag_and_drop, which
// works because it lives until the end of that full expression.
std::unique_ptr<QMimeData> text_drop(const QString& text) {
    auto data = std::make_unique<QMimeData>();
    data->setText(text);
    return data;
}

// Every widget that takes drops, in the window's order.
std::vector<QWidget*> drop_targets(VelorinApp& app) {
    // The window itself comes first, then children found by object name. Both loops in the first
    // test walk this list, so a new drop target is covered once its name is added here.
    std::vector<QWidget*> targets = {&app};
    for (const char* name :
         {"mainArea", "chatLogPanel", "chatHeader", "peerLabel", "fingerprintLabel", "chatLog",
          "transfersPanel", "transferBox", "transferTree", "composerPanel", "composerFrame",
          "dropZone", "attachButton", "messageBox", "messageInput"}) {
        targets.push_back(widget(app, name));
    }
    return targets;
}

TEST(AppDrops, EveryTargetTakesFileDragsAndNothingIsSentUnpaired) {
    WindowUnderTest window;
    VelorinApp& app = *window.app;
    EXPECT_EQ(widget<QLabel>(app, "dropZone")->text(), QStringLiteral("Drop files"));
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/x.txt"))});
    for (QWidget* target : drop_targets(app)) {
        QWidget* receiver = target;
        // A scroll area gets its drag events through its viewport, so the event has to be sent
        // there for the chat log, the tree and the message input.
        if (auto* area = qobject_cast<QAbstractScrollArea*>(target)) {
            receiver = area->viewport();
        }
        // A fresh event for each target keeps one widget's acceptance from being counted for the
        // next.
        QDragEnterEvent enter(QPoint(2, 2), Qt::CopyAction, &files, Qt::LeftButton, {});
        QApplication::sendEvent(receiver, &enter);
        EXPECT_TRUE(enter.isAccepted()) << target->objectName().toStdString();
    }
    // A drag that carries no names at all is not taken.
    QMimeData other;
    other.setData(QStringLiteral("application/x-other"), "1");
    EXPECT_FALSE(drag_and_drop(widget<QLabel>(app, "dropZone"), other));
    // Text names files only on the drop zone; the message input takes it as text (below), every
    // other target refuses it.
    for (QWidget* target : drop_targets(app)) {
        if (target != widget<QLabel>(app, "dropZone") &&
            target != widget<QPlainTextEdit>(app, "messageInput")) {
            EXPECT_FALSE(drag_and_drop(target, *text_drop(QStringLiteral("/tmp/x.txt"))))
                << target->objectName().toStdString();
        }
    }

    // Not paired: every attempt warns once and reads nothing.
    const std::string before = window.chat_text();
    // The drop itself is accepted even when unpaired; the refusal shows up as a warning in the
    // chat.
    ASSERT_TRUE(drop_files(widget<QTextEdit>(app, "chatLog"), {"/tmp/x.txt"}));
    // Blank text still gives the pairing warning and not the one about an unreadable path, so
    // readiness is checked before the text is judged.
    ASSERT_TRUE(drag_and_drop(widget<QLabel>(app, "dropZone"), *text_drop(QStringLiteral("   "))));
    // One queued answer holding one path. It must still be queued after the click, because opening
    // the picker would have used it up.
    window.dialogs->file_answers = {{QStringLiteral("/tmp/x.txt")}};
    QTest::mouseClick(widget<QLabel>(app, "dropZone"), Qt::LeftButton);
    EXPECT_EQ(window.chat_text(), before + NOT_PAIRED + NOT_PAIRED + NOT_PAIRED);
    EXPECT_EQ(window.dialogs->file_answers.size(), 1u);  // the picker never opened
    EXPECT_FALSE(widget<QPushButton>(app, "attachButton")->isEnabled());
}

class AppDropsPaired : public ::testing::Test {
  protected:
    // A fatal assertion in a helper returns only from that helper. This wrapper makes SetUp fail
    // too, so the test body does not run on windows that never paired.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(windows.pair_with_invite()); }

    std::string path(const std::string& name) const { return (files.path() / name).string(); }
    std::string make(const std::string& name, const std::string& contents) const {
        write_file(files.path() / name, contents);
        return path(name);
    }
    // Relies on the log only growing: it cuts off the old length without checking that the old
    // text is still there. An unchanged log gives an empty string, and a shorter one makes substr
    // throw.
    std::string log_since(const std::string& before) const {
        return windows.alice.chat_text().substr(before.size());
    }
    // Looks at bob's side, so true means the transfer finished there and not merely that alice
    // began sending. A folder is recorded under a name with its file count, such as "My Files (1/1
    // files)".
    bool received(const std::string& name) const {
        for (const auto& [id, record] : transfers_panel(*windows.bob.app).records()) {
            if (record.filename == name && record.status == "Received") {
                return true;
            }
        }
        return false;
    }

    PairedWindows windows;
    velorin::testing::TempDir files;
};

TEST_F(AppDropsPaired, EachDroppedPathIsJudgedByItself) {
    std::filesystem::create_directories(files.path() / "My Files");
    const std::string spaced = make("My Files/a b.txt", "hello");
    const std::string second = make("second.txt", std::string(2048, 'x'));
    const std::string before = windows.alice.chat_text();
    VelorinApp& alice = *windows.alice.app;

    // List text with a braced path, a missing file, a folder and a bare path.
    const QString drop = QString::fromStdString("{" + spaced + "} " + path("missing.txt") + " {" +
                                                path("My Files") + "}\r\n" + second);
    // Braces keep the spaces in "a b.txt" and "My Files" from splitting a path, and both a space
    // and a CRLF separate entries, so this text yields four paths. The missing one must not stop
    // the two after it.
    ASSERT_TRUE(drag_and_drop(widget<QLabel>(alice, "dropZone"), *text_drop(drop)));
    const std::string log = log_since(before);
    const std::size_t sending = log.find("Sending a b.txt (5 B)\n\n");
    const std::size_t missing =
        log.find("Could not find that file: " + path("missing.txt") + "\n\n");
    const std::size_t folder = log.find("Sending folder My Files\n\n");
    const std::size_t last = log.find("Sending second.txt (2.0 KB)\n\n");
    // These checks must come before the order comparisons: npos is the largest size_t, so a
    // missing last line would otherwise pass as coming after the folder.
    ASSERT_NE(sending, std::string::npos) << log;
    ASSERT_NE(missing, std::string::npos) << log;
    ASSERT_NE(folder, std::string::npos) << log;
    ASSERT_NE(last, std::string::npos) << log;
    EXPECT_LT(sending, missing);
    EXPECT_LT(missing, folder);
    EXPECT_LT(folder, last);
    ASSERT_TRUE(run_until([&] {
        return received("a b.txt") && received("second.txt") && received("My Files (1/1 files)");
    }));
    // The same file was sent twice, once alone and once inside its folder, so two copies must
    // arrive without displacing each other.
    EXPECT_EQ(read_file(windows.downloads(windows.bob) / "a b.txt"), "hello");
    EXPECT_EQ(read_file(windows.downloads(windows.bob) / "My Files" / "a b.txt"), "hello");
}

TEST_F(AppDropsPaired, UrlsEmptyDropsAndNamesWithANul) {
    VelorinApp& alice = *windows.alice.app;
    const std::string odd = make("100% #1.txt", "odd");
    std::string before = windows.alice.chat_text();
    ASSERT_TRUE(drop_files(widget<QFrame>(alice, "transfersPanel"), {odd}));
    // The URL's escapes for "%", " " and "#" are read back into the name.
    EXPECT_NE(log_since(before).find("\nSending 100% #1.txt (3 B)\n\n"), std::string::npos)
        << log_since(before);

    before = windows.alice.chat_text();
    ASSERT_TRUE(
        drag_and_drop(widget<QLabel>(alice, "dropZone"), *text_drop(QStringLiteral(" \t \n "))));
    EXPECT_EQ(log_since(before), "That drop did not include a readable file path.\n\n");

    // A NUL cuts the name short for the system: it must not send the file named by the part
    // before it.
    before = windows.alice.chat_text();
    // This file has to exist, or a name cut short at "plain.txt" would also be reported as not
    // found and the test would prove nothing.
    const std::string plain = make("plain.txt", "p");
    ASSERT_TRUE(drag_and_drop(widget<QLabel>(alice, "dropZone"),
                              *text_drop(QString::fromStdString(plain + "\\0junk"))));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test on
    // the new log text.
    EXPECT_EQ(log_since(before).rfind("Could not find that file: ", 0), 0u) << log_since(before);
    EXPECT_EQ(log_since(before).find("Sending"), std::string::npos);
    ASSERT_TRUE(run_until([&] { return received("100% #1.txt"); }));
}

TEST_F(AppDropsPaired, TextOnTheMessageInputIsInsertedAndFileUrlsThereAreSent) {
    VelorinApp& alice = *windows.alice.app;
    const std::string secret = make("secret.txt", "private");
    // The window is shown and its events processed so that the layout is settled before cursorRect
    // is read.
    alice.show();
    QCoreApplication::processEvents();
    widget<QPlainTextEdit>(alice, "messageInput")->setPlainText(QStringLiteral("see world"));
    // textCursor returns a copy, so moving it leaves the widget's own caret alone. Text landing at
    // position 4, just after "see ", therefore comes from the drop point and not from the caret.
    QTextCursor at = widget<QPlainTextEdit>(alice, "messageInput")->textCursor();
    at.setPosition(4);
    const QRect place = widget<QPlainTextEdit>(alice, "messageInput")->cursorRect(at);
    const std::string before = windows.alice.chat_text();

    // A snippet naming a file that exists goes into the text where it is dropped.
    const QString snippet = QString::fromStdString("{" + secret + "} ");
    ASSERT_TRUE(drag_and_drop(widget<QPlainTextEdit>(alice, "messageInput"), *text_drop(snippet),
                              QPoint(place.left() + 1, place.center().y())));
    EXPECT_EQ(widget<QPlainTextEdit>(alice, "messageInput")->toPlainText(),
              QStringLiteral("see ") + snippet + "world");
    EXPECT_EQ(windows.alice.chat_text(), before);
    EXPECT_TRUE(transfers_panel(alice).records().empty());

    // A file manager's drop carries the URL and the path as text: it sends the file.
    QMimeData file;
    file.setUrls({QUrl::fromLocalFile(QString::fromStdString(secret))});
    file.setText(QString::fromStdString(secret));
    ASSERT_TRUE(drag_and_drop(widget<QPlainTextEdit>(alice, "messageInput"), file));
    EXPECT_NE(log_since(before).find("Sending secret.txt (7 B)\n\n"), std::string::npos)
        << log_since(before);
    // The path carried as text must not be inserted as well, so the input still holds the result
    // of the first drop.
    EXPECT_EQ(widget<QPlainTextEdit>(alice, "messageInput")->toPlainText(),
              QStringLiteral("see ") + snippet + "world");
    ASSERT_TRUE(run_until([&] { return received("secret.txt"); }));
}

TEST_F(AppDropsPaired, AttachAndTheDropZoneOpenThePicker) {
    VelorinApp& alice = *windows.alice.app;
    ASSERT_TRUE(widget<QPushButton>(alice, "attachButton")->isEnabled());
    const std::string one = make("one.txt", "1");
    const std::string two = make("two.txt", "22");
    std::string before = windows.alice.chat_text();
    // With no answer queued, the picker acts as cancelled and nothing is logged.
    widget<QPushButton>(alice, "attachButton")->click();  // cancelled picker
    EXPECT_EQ(windows.alice.chat_text(), before);

    // One answer with two paths stands for a single picker session in which both files were
    // chosen.
    windows.alice.dialogs->file_answers = {
        {QString::fromStdString(one), QString::fromStdString(two)}};
    QTest::mouseClick(widget<QLabel>(alice, "dropZone"), Qt::LeftButton);
    const std::string log = log_since(before);
    EXPECT_LT(log.find("Sending one.txt (1 B)"), log.find("Sending two.txt (2 B)")) << log;
    // Needed beside the order check, which would pass if the second line were missing, since npos
    // is greater than any found position.
    ASSERT_NE(log.find("Sending two.txt (2 B)"), std::string::npos) << log;
    ASSERT_TRUE(run_until([&] { return received("one.txt") && received("two.txt"); }));
}

TEST_F(AppDropsPaired, ARightClickOnAttachPicksAFolderToSend) {
    VelorinApp& alice = *windows.alice.app;
    std::filesystem::create_directories(files.path() / "Album");
    make("Album/one.txt", "1");
    const std::string before = windows.alice.chat_text();
    // Emitting the signal directly runs the connected handler without depending on how the
    // platform turns a right click into a menu request.
    emit widget<QPushButton>(alice, "attachButton")
        ->customContextMenuRequested(QPoint(2, 2));  // cancelled picker
    EXPECT_EQ(windows.alice.chat_text(), before);

    windows.alice.dialogs->folder_answers = {QString::fromStdString(path("Album"))};
    emit widget<QPushButton>(alice, "attachButton")->customContextMenuRequested(QPoint(2, 2));
    EXPECT_NE(log_since(before).find("Sending folder Album\n\n"), std::string::npos)
        << log_since(before);
    // Album holds one file, so its finished record reads 1/1.
    ASSERT_TRUE(run_until([&] { return received("Album (1/1 files)"); }));
    EXPECT_EQ(read_file(windows.downloads(windows.bob) / "Album" / "one.txt"), "1");
}

}  // namespace
}  // namespace velorin::testing
