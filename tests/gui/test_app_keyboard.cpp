// SPDX-License-Identifier: Apache-2.0
// The window with the keyboard alone: Return on buttons, in the invite field and in the tables,
// the focus after pairing, the shortcuts, a focus ring that can be seen, and a name for every
// control in the accessibility tree that screen readers read.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QCheckBox>
#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QTest>
#include <QTreeWidget>

#include "client_gui/window/palette.hpp"
#include "gui/app_test_support.hpp"
#include "gui/paired_windows.hpp"

namespace velorin::testing {
namespace {

void press(QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(target, key, modifiers);
}

TEST(AppKeyboard, ReturnPressesButtonsConnectsFromTheInviteFieldAndActsOnTableRows) {
    WindowUnderTest window(SET_UP_SETTINGS);
    VelorinApp& app = *window.app;

    QPushButton* advanced = widget<QPushButton>(app, "advancedButton");
    advanced->setFocus();
    press(advanced, Qt::Key_Return);
    ASSERT_TRUE(run_until([&] { return !widget<QFrame>(app, "advancedFrame")->isHidden(); }));
    press(advanced, Qt::Key_Enter);
    ASSERT_TRUE(run_until([&] { return widget<QFrame>(app, "advancedFrame")->isHidden(); }));

    QCheckBox* auto_download = widget<QCheckBox>(app, "autoDownloadCheck");
    press(auto_download, Qt::Key_Return);
    ASSERT_TRUE(run_until([&] { return !auto_download->isChecked(); }));

    // Return in the invite field is Connect: an empty one says what to paste.
    press(widget<QLineEdit>(app, "codeEntry"), Qt::Key_Return);
    ASSERT_EQ(window.dialogs->shown.size(), 1u);
    EXPECT_EQ(window.dialogs->shown[0].title, QStringLiteral("Pairing invite"));

    // In the tables Return does what a double click on the selected row does.
    press(widget<QTreeWidget>(app, "contactTree"), Qt::Key_Return);
    ASSERT_EQ(window.dialogs->shown.size(), 2u);
    EXPECT_EQ(window.dialogs->shown[1].title, QStringLiteral("Saved contacts"));
    press(widget<QTreeWidget>(app, "transferTree"), Qt::Key_Return);
    ASSERT_EQ(window.dialogs->shown.size(), 3u);
    EXPECT_EQ(window.dialogs->shown[2].title, QStringLiteral("Show file"));

    // A disabled button takes no Return.
    QPushButton* send = widget<QPushButton>(app, "sendButton");
    press(send, Qt::Key_Return);
    QTest::qWait(200);
    EXPECT_FALSE(window.chat_contains("Pair with someone"));
}

TEST(AppKeyboard, ShortcutsReachTheMessageBoxAndAttachAndTheirTooltipsSaySo) {
    WindowUnderTest window(SET_UP_SETTINGS);
    VelorinApp& app = *window.app;
    app.show();
    app.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app));
    widget<QLineEdit>(app, "displayNameEntry")->setFocus();

    press(widget(app, "displayNameEntry"), Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(app.focusWidget(), widget(app, "messageInput"));
    // Not paired: Attach says why nothing happens instead of opening a picker.
    press(widget(app, "messageInput"), Qt::Key_O, Qt::ControlModifier);
    EXPECT_TRUE(window.chat_contains("Pair with someone before chatting or sending files."));
    EXPECT_TRUE(window.dialogs->boxes(QStringLiteral("files")).empty());

    EXPECT_TRUE(widget(app, "attachButton")->toolTip().contains(QStringLiteral("Ctrl+O")));
    EXPECT_TRUE(widget(app, "messageInput")->toolTip().contains(QStringLiteral("Ctrl+L")));
}

// A keyboard user pairs and chats without the mouse: Return presses Create, Ctrl+V and Return in
// the invite field connect, and once paired the keyboard is in the message box.
TEST(AppKeyboard, APairingAndAChatWithTheKeyboardAlone) {
    PairedWindows windows;
    VelorinApp& alice = *windows.alice.app;
    VelorinApp& bob = *windows.bob.app;

    QPushButton* create = widget<QPushButton>(alice, "createButton");
    create->setFocus();
    press(create, Qt::Key_Return);
    ASSERT_TRUE(run_until([&] {
        return sidebar(alice).status() == QStringLiteral("Invite ready");
    })) << windows.alice.chat_text();
    // The invite reaches Bob as a person pastes it.
    QGuiApplication::clipboard()->setText(windows.alice.dialogs->clipboard());
    QLineEdit* bob_entry = widget<QLineEdit>(bob, "codeEntry");
    bob_entry->setFocus();
    press(bob_entry, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(bob_entry->text(), widget<QLineEdit>(alice, "codeEntry")->text());
    press(bob_entry, Qt::Key_Return);
    QLineEdit* alice_entry = widget<QLineEdit>(alice, "codeEntry");
    alice_entry->setFocus();
    press(alice_entry, Qt::Key_Return);
    ASSERT_TRUE(windows.wait_until_paired()) << windows.alice.chat_text() << "\n---\n"
                                             << windows.bob.chat_text();

    EXPECT_EQ(alice.focusWidget(), widget(alice, "messageInput"));
    EXPECT_EQ(bob.focusWidget(), widget(bob, "messageInput"));
    QTest::keyClicks(alice.focusWidget(), QStringLiteral("typed, never clicked"));
    press(alice.focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(run_until([&] { return windows.bob.chat_contains("\ntyped, never clicked\n"); }));

    // A repeated "ready" (the peer's hello may come twice) leaves the keyboard where it is.
    bob_entry->setFocus();
    bob.event_sink()("ready", {{"fingerprint", "x"}, {"text", "Securely paired again."}});
    bob.process_events();
    EXPECT_EQ(bob.focusWidget(), bob_entry);
}

// The ring around the control that has the focus, 2 pixels of the accent colour a gap outside
// it, on an accent button too; nothing of it while nothing has the focus.
TEST(AppKeyboard, TheFocusedControlHasAVisibleRing) {
    WindowUnderTest window(SET_UP_SETTINGS);
    VelorinApp& app = *window.app;
    app.show();
    app.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app));
    QWidget* ring = widget(app, "focusRing");

    for (const char* name : {"createButton", "copyButton", "codeEntry", "contactTree",
                             "autoDownloadCheck", "messageInput"}) {
        SCOPED_TRACE(name);
        QWidget* control = widget(app, name);
        control->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        ASSERT_TRUE(ring->isVisible());
        // Tables and the message input have it around their box.
        QWidget* boxed = qvariant_cast<QWidget*>(control->property("focus_ring_target"));
        QWidget* target = boxed != nullptr ? boxed : control;
        const QRect around = QRect(target->mapTo(&app, QPoint(0, 0)), target->size());
        EXPECT_EQ(QRect(ring->mapTo(&app, QPoint(0, 0)), ring->size()),
                  around.adjusted(-4, -4, 4, 4).intersected(app.rect()));
        const QImage shot = app.grab().toImage();
        EXPECT_EQ(shot.pixelColor(around.left() - 4, around.center().y()), QColor(ACCENT));
        EXPECT_EQ(shot.pixelColor(around.center().x(), around.bottom() + 4), QColor(ACCENT));
    }
    app.setFocus();  // the window itself takes no ring
    QCoreApplication::processEvents();
    EXPECT_FALSE(ring->isVisible());

    // A button that took the focus from a click shows none; an entry does.
    QTest::mouseClick(widget(app, "copyButton"), Qt::LeftButton);
    EXPECT_EQ(app.focusWidget(), widget(app, "copyButton"));
    EXPECT_FALSE(ring->isVisible());
    QTest::mouseClick(widget(app, "codeEntry"), Qt::LeftButton);
    EXPECT_TRUE(ring->isVisible());
}

// An unticked check box keeps a visible box; ticked, it is drawn as before.
TEST(AppKeyboard, AnUntickedCheckBoxIsOutlined) {
    WindowUnderTest window(SET_UP_SETTINGS);
    VelorinApp& app = *window.app;
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    QCheckBox* check = widget<QCheckBox>(app, "autoDownloadCheck");
    QStyleOptionButton option;
    option.initFrom(check);
    const QRect box = check->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, check);
    const QPoint edge(box.left() + 1, box.center().y());
    ASSERT_TRUE(check->isChecked());
    EXPECT_NE(check->grab().toImage().pixelColor(edge), QColor(MUTED));
    check->setChecked(false);
    EXPECT_EQ(check->grab().toImage().pixelColor(edge), QColor(MUTED));
}

// What a screen reader finds: every button, entry, check box and table has a name, and no two
// buttons share one (two are labelled "Connect" on the screen).
TEST(AppKeyboard, EveryControlHasAnAccessibleName) {
    WindowUnderTest window(SET_UP_SETTINGS);
    VelorinApp& app = *window.app;
    widget<QPushButton>(app, "advancedButton")->click();  // its fields are controls too
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));

    struct Found {
        QAccessible::Role role;
        QString name;
        QObject* object;
    };
    std::vector<Found> controls;
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
        const QAccessible::Role role = node->role();
        if (role == QAccessible::ScrollBar) {
            return;
        }
        const bool table =
            role == QAccessible::Tree || role == QAccessible::Table || role == QAccessible::List;
        if (table || role == QAccessible::Button || role == QAccessible::CheckBox ||
            role == QAccessible::EditableText) {
            controls.push_back({role, node->text(QAccessible::Name), node->object()});
        }
        if (table) {
            return;  // its rows and cells are named by their contents
        }
        for (int i = 0; i < node->childCount(); ++i) {
            if (QAccessibleInterface* child = node->child(i)) {
                walk(child);
            }
        }
    };
    walk(QAccessible::queryAccessibleInterface(&app));

    std::set<QString> button_names;
    std::set<QString> names;
    for (const Found& control : controls) {
        const std::string object = control.object ? control.object->objectName().toStdString() : "";
        EXPECT_FALSE(control.name.trimmed().isEmpty()) << object << " role " << control.role;
        names.insert(control.name);
        if (control.role == QAccessible::Button) {
            EXPECT_TRUE(button_names.insert(control.name).second)
                << "two buttons are called " << control.name.toStdString();
        }
    }
    for (const char* expected :
         {"Relay URL", "API service URL", "Relay key (legacy)", "Your name", "Pairing invite",
          "Download folder", "Message", "Chat log", "Saved contacts", "Transfers",
          "Connect with invite", "Connect to saved contact", "Choose download folder",
          "Keep running in the tray when the window is closed", "Start at login",
          "Auto-download received files"}) {
        EXPECT_TRUE(names.count(QString::fromLatin1(expected))) << expected;
    }
}

}  // namespace
}  // namespace velorin::testing
