// SPDX-License-Identifier: Apache-2.0
// The transfers panel: rows from the session's events, offers, the four buttons, the download
// folder controls and the progress cell; and files that travel between two windows.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "client_gui/logic/settings_file.hpp"
#include "client_gui/window/palette.hpp"
#include "gui/paired_windows.hpp"

namespace velorin::testing {
namespace {

using Cells = std::vector<std::string>;

// Reads the visible text of one row, left to right. The tests rely on the column order seen in
// their expected values: file, direction, status (2), percent (3), size (4), speed (5) and time
// left (6). The row must exist: topLevelItem gives null for an index out of range, and the loop
// reads through the pointer unchecked.
Cells row_cells(const VelorinApp& app, int row) {
    Cells cells;
    const QTreeWidgetItem* item = widget<QTreeWidget>(app, "transferTree")->topLevelItem(row);
    for (int column = 0; column < widget<QTreeWidget>(app, "transferTree")->columnCount();
         ++column) {
        cells.push_back(item->text(column).toStdString());
    }
    return cells;
}

// The row of a transfer ID, or -1.
int row_of(const VelorinApp& app, const std::string& id) {
    // The ID is kept as user data on the first column, so this scans the table for it. Use the
    // result at once: a new transfer goes in at the top and moves the others down, so "A" at row 0
    // is at row 1 once "B" has come.
    for (int row = 0; row < widget<QTreeWidget>(app, "transferTree")->topLevelItemCount(); ++row) {
        if (widget<QTreeWidget>(app, "transferTree")
                ->topLevelItem(row)
                ->data(0, Qt::UserRole)
                .toString()
                .toStdString() == id) {
            return row;
        }
    }
    return -1;
}

// The ID of the selected row; empty without a selection.
std::string selected_id(const VelorinApp& app) {
    // Qt gives the selection as a list; the first entry is taken, which is enough while a test
    // selects one row at a time.
    const QList<QTreeWidgetItem*> selected =
        widget<QTreeWidget>(app, "transferTree")->selectedItems();
    return selected.isEmpty() ? std::string()
                              : selected.front()->data(0, Qt::UserRole).toString().toStdString();
}

// The assertion inside needs a function that returns void. A failure ends this helper but not the
// calling test, which goes on with whatever was selected before.
void select(VelorinApp& app, const std::string& id) {
    const int row = row_of(app, id);
    ASSERT_GE(row, 0) << id;
    // Making an item current through the table also selects it, so the buttons see the same change
    // as after a click on the row.
    widget<QTreeWidget>(app, "transferTree")
        ->setCurrentItem(widget<QTreeWidget>(app, "transferTree")->topLevelItem(row));
}

// Makes a fresh folder the current one for a test's length, so a file put under a relative
// folder by mistake lands there and goes with it.
class InFreshCurrentFolder {
  public:
    // The old folder is read in the initializer list, before the body switches to the new one, so
    // it is the one to go back to.
    InFreshCurrentFolder() : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder_.path());
    }
    // A destructor's body runs before its members are destroyed, so the process has left the
    // temporary folder by the time folder_ is destroyed.
    ~InFreshCurrentFolder() { std::filesystem::current_path(old_); }
    // A copy would switch the current folder back a second time when it ended, perhaps while
    // another guard was in force, so copying is ruled out.
    InFreshCurrentFolder(const InFreshCurrentFolder&) = delete;
    InFreshCurrentFolder& operator=(const InFreshCurrentFolder&) = delete;

  private:
    velorin::testing::TempDir folder_;
    std::filesystem::path old_;
};

// Gives each test a single window without a session. The tests play the session's part: they feed
// events in by hand and then read the table, the chat log and the scripted dialogs.
class AppTransfers : public ::testing::Test {
  protected:
    // The events first go into the sink in the order given, then one call processes them, so a
    // test can look at the window as soon as this returns. Events given together are therefore
    // handled in the same pass, as with the two offers in the offer test.
    void deliver(std::initializer_list<std::pair<std::string, nlohmann::json>> events) {
        for (const auto& [type, payload] : events) {
            window.app->event_sink()(type, payload);
        }
        window.app->process_events();
    }

    // A record in `status`, made the way the session's events would make it.
    void row_in(const std::string& id, const std::string& status, const std::string& direction) {
        // Two steps: an event creates the row with its direction and with the ID as its filename,
        // then an update that sets the status alone overrides whatever status the event led to.
        // The fields left unset in the update keep the event's values.
        deliver({{"transfer", {{"id", id}, {"direction", direction}, {"filename", id}}}});
        TransferUpdate update;
        update.status = status;
        transfers_panel(*window.app).upsert(id, update);
    }

    // Needs at least one box to have been shown, since back() on an empty list is undefined. The
    // button test therefore asserts the count before it calls this.
    ScriptedDialogs::Shown last_box() const { return window.dialogs->shown.back(); }

    WindowUnderTest window;
};

TEST_F(AppTransfers, RowsGoOnTopAndChangeInPlace) {
    // The first transfer is a send without a rate or time left, so those two cells must be empty
    // rather than zero. Its filename contains a status word on purpose, which matters for the
    // later events.
    deliver({{"transfer",
              {{"id", "A"},
               {"direction", "send"},
               {"filename", "preparing.txt"},
               {"size", 2048},
               {"percent", 0},
               {"text", "Preparing preparing.txt."}}}});
    // The size comes as a string here and as a number above; both must be understood. 1536 / 1024
    // gives "1.5 KB", and 2048 / 1024 gives "2.0 KB".
    deliver({{"transfer",
              {{"id", "B"},
               {"direction", "receive"},
               {"filename", "b.bin"},
               {"size", "1536"},
               {"percent", 0},
               {"text", "Downloading b.bin."}}}});
    VelorinApp& app = *window.app;
    // B came second, so it is row 0 and A has moved to row 1. The expected cells stand in
    // parentheses because the preprocessor splits macro arguments at commas inside braces.
    EXPECT_EQ(row_cells(app, 0),
              (Cells{"b.bin", "Receive", "Downloading", "0%", "1.5 KB", "", ""}));
    EXPECT_EQ(row_cells(app, 1),
              (Cells{"preparing.txt", "Send", "Preparing", "0%", "2.0 KB", "", ""}));
    EXPECT_EQ(widget<QLabel>(app, "progressLine")->text(), QStringLiteral("Downloading b.bin."));

    // This event leaves out the size, and the row must keep the 2048 from the first one. A rate of
    // 1024 shows as "1.0 KB/s" and 65 seconds as "1:05".
    deliver({{"transfer",
              {{"id", "A"},
               {"direction", "send"},
               {"filename", "preparing.txt"},
               {"percent", 50},
               {"rate_bps", 1024},
               {"eta_seconds", 65},
               {"text", "Streamed preparing.txt: 50%"}}}});
    // A progress event for a known ID changes the row where it stands; it does not bring A back to
    // the top.
    EXPECT_EQ(row_of(app, "A"), 1);
    EXPECT_EQ(row_cells(app, 1),
              (Cells{"preparing.txt", "Send", "Streaming", "50%", "2.0 KB", "1.0 KB/s", "1:05"}));
    // The word in the file's name does not hold the row at "Preparing"; a finished row shows no
    // rate even when its event carried one.
    deliver({{"transfer",
              {{"id", "A"},
               {"direction", "send"},
               {"filename", "preparing.txt"},
               {"percent", 100},
               {"rate_bps", 512},
               {"eta_seconds", 3},
               {"text", "Sent preparing.txt."}}}});
    EXPECT_EQ(row_cells(app, 1),
              (Cells{"preparing.txt", "Send", "Sent", "100%", "2.0 KB", "", ""}));

    // Receiving: 100% verifies until "received"; out-of-range percents are clamped.
    deliver({{"transfer",
              {{"id", "B"},
               {"filename", "b.bin"},
               {"percent", 150},
               {"text", "Downloaded b.bin: 150%"}}}});
    EXPECT_EQ(row_cells(app, 0)[2], "Verifying");
    EXPECT_EQ(row_cells(app, 0)[3], "100%");
    // The status follows the latest percent even backwards: -5 becomes 0, which takes the row from
    // "Verifying" to "Downloading" again. The event names neither file nor direction, and the row
    // keeps both.
    deliver({{"transfer", {{"id", "B"}, {"percent", -5}, {"text", "Downloaded b.bin: 0%"}}}});
    EXPECT_EQ(row_cells(app, 0)[3], "0%");
    EXPECT_EQ(row_cells(app, 0)[2], "Downloading");
    // No percent comes with this event, yet the finished row must show 100%. The path goes into
    // the record, where "Show file" can find it, and the progress line is emptied because nothing
    // is under way for it to tell of.
    deliver({{"received",
              {{"id", "B"},
               {"filename", "b.bin"},
               {"size", 1536},
               {"path", "/x/b.bin"},
               {"text", "Received b.bin -> /x/b.bin"}}}});
    EXPECT_EQ(row_cells(app, 0), (Cells{"b.bin", "Receive", "Received", "100%", "1.5 KB", "", ""}));
    EXPECT_EQ(transfer_record(app, "B").path, "/x/b.bin");
    EXPECT_EQ(widget<QLabel>(app, "progressLine")->text(), QString());
    EXPECT_TRUE(window.chat_contains("Received b.bin -> /x/b.bin\n\n"));

    // A row without a percent shows an empty cell; "File" stands in for a missing name.
    deliver({{"transfer", {{"id", "C"}, {"text", "Downloading ."}}}});
    // Coming through an event, a transfer without a percent shows "0%". The direct update of "D"
    // below sets nothing and leaves the cell empty, so the zero comes from the handling of the
    // event and not from the table.
    EXPECT_EQ(row_cells(app, 0)[0], "File");
    EXPECT_EQ(row_cells(app, 0)[3], "0%");
    transfers_panel(app).upsert("D", {});
    EXPECT_EQ(row_cells(app, 0), (Cells{"File", "", "", "", "0 B", "", ""}));
    // An update without an ID must be ignored: the table still holds just A, B, C and D.
    transfers_panel(app).upsert("", {});
    EXPECT_EQ(widget<QTreeWidget>(app, "transferTree")->topLevelItemCount(), 4);
}

TEST_F(AppTransfers, CancelledAndFailedEventsMarkTheirRows) {
    // Neither transfer has a row yet, so the cancel and the failure must each create one from
    // their own fields. The error between them has no ID and belongs to no transfer.
    deliver({{"cancelled",
              {{"id", "S"},
               {"direction", "send"},
               {"filename", "s.txt"},
               {"size", 10},
               {"text", "Canceled sending s.txt."}}},
             {"error", {{"text", "Relay is down"}}},
             {"error",
              {{"id", "R"},
               {"direction", "receive"},
               {"filename", "r.txt"},
               {"size", 2048},
               {"bytes_done", 1024},
               {"resumable", true},
               {"text", "File download failed: boom"}}}});
    VelorinApp& app = *window.app;
    // Three events but two rows: the relay error reaches the chat log alone. This is an ASSERT
    // because the checks below read rows 0 and 1.
    ASSERT_EQ(widget<QTreeWidget>(app, "transferTree")->topLevelItemCount(), 2);
    // 1024 of 2048 bytes are done, but the percent cell stays empty: the percent is shown when it
    // was sent and is not worked out from the byte counts.
    EXPECT_EQ(row_cells(app, 0), (Cells{"r.txt", "Receive", "Failed", "", "2.0 KB", "", ""}));
    EXPECT_EQ(row_cells(app, 1), (Cells{"s.txt", "Send", "Canceled", "", "10 B", "", ""}));
    EXPECT_EQ(transfer_record(app, "R").bytes_done, 1024);
    EXPECT_EQ(transfer_record(app, "R").resumable, true);
    // One string with the three texts checks their order as well as their wording. Errors get the
    // prefix "Error: ", while a cancel is written as it came.
    EXPECT_TRUE(
        window.chat_contains("Canceled sending s.txt.\n\nError: Relay is down\n\n"
                             "Error: File download failed: boom\n\n"));
}

TEST_F(AppTransfers, OffersWithoutASessionAreAskedAboutAndDeclined) {
    // The one scripted answer is a yes, for the first question. F1 must still end as "Declined",
    // since a yes cannot start a download without a session.
    window.dialogs->yes_no_answers = {true};
    deliver({{"file_offer",
              {{"offer", {{"file_id", "F1"}, {"filename", "<b>a b</b>.txt"}, {"size", 1536}}}}},
             {"file_offer", {{"offer", {{"file_id", "F2"}}}}}});
    VelorinApp& app = *window.app;
    // Auto-download is on, but with no session there is nothing to download with.
    ASSERT_EQ(window.dialogs->boxes(QStringLiteral("question")).size(), 2u);
    // The filename holds markup on purpose: the question, the row and the chat line must each
    // carry it as it is, with the tags as plain characters.
    EXPECT_EQ(window.dialogs->shown[0].title, QStringLiteral("Incoming file"));
    EXPECT_EQ(window.dialogs->shown[0].text, QStringLiteral("Download <b>a b</b>.txt (1.5 KB)?"));
    EXPECT_EQ(window.dialogs->shown[1].text, QStringLiteral("Download file (0 B)?"));
    EXPECT_EQ(row_cells(app, 1),
              (Cells{"<b>a b</b>.txt", "Receive", "Declined", "0%", "1.5 KB", "", ""}));
    // F2 has no filename, and an offer falls back to "file" in lower case, unlike the "File" a
    // transfer event gets. It came last, so it is row 0 and F1 is row 1.
    EXPECT_EQ(row_cells(app, 0)[0], "file");
    EXPECT_TRUE(window.chat_contains("Offered <b>a b</b>.txt (1.5 KB)\n\n"));
    // Declining does not drop the offer: it is still stored under its file ID.
    EXPECT_TRUE(transfers_panel(app).has_offer("F1"));

    // A size that is not a number stops at the stored offer: no row, line or question.
    deliver(
        {{"file_offer", {{"offer", {{"file_id", "F3"}, {"filename", "x"}, {"size", "lots"}}}}}});
    EXPECT_TRUE(transfers_panel(app).has_offer("F3"));
    EXPECT_EQ(row_of(app, "F3"), -1);
    // Still the two questions from the first delivery; the offer with the unreadable size added
    // none.
    EXPECT_EQ(window.dialogs->boxes(QStringLiteral("question")).size(), 2u);
    EXPECT_FALSE(window.chat_contains("Offered x"));
}

// Buttons refuse with a box; Retry, where it cannot work for the selected row, is off and its
// tooltip says why.
TEST_F(AppTransfers, ButtonsRefuseWhatTheyCannotDo) {
    VelorinApp& app = *window.app;
    // One button press and what must come of it. The text is the message of the box, or the
    // button's tooltip where the title is empty and the button is off.
    struct Case {
        QPushButton* button;
        std::string selected;  // empty: no selection
        QString title;         // empty: the button is off
        QString text;
    };
    // The rows' IDs double as their names in the table of cases. No offer is stored for any of
    // them, which is why even the "failed" row cannot be retried.
    row_in("sent", "Sent", "send");
    row_in("uploading", "Uploading", "send");
    row_in("received", "Received", "receive");
    row_in("failed", "Failed", "receive");
    // Cancels come as real events here because the reason shown depends on their flags. With
    // "by_peer" set the sender is named as the one who canceled; the next event lacks the flag, so
    // the same refusal says "You canceled this file".
    deliver({{"cancelled",
              {{"id", "gone"},
               {"direction", "receive"},
               {"filename", "gone"},
               {"by_peer", true},
               {"retryable", false},
               {"text", "Canceled receiving gone: the sender canceled it."}}}});
    deliver({{"cancelled",
              {{"id", "mine"},
               {"direction", "receive"},
               {"filename", "mine"},
               {"retryable", false},
               {"text", "Canceled receiving mine."}}}});
    row_in("declined", "Declined", "receive");
    const QString retry_title;  // Retry is off for these rows
    // Without a selection, Retry stays on and refuses with a box, like the other buttons. Once a
    // row is selected that it cannot retry, it is off and explains itself in the tooltip, so the
    // same button appears with both kinds of outcome.
    const std::vector<Case> cases = {
        {widget<QPushButton>(app, "cancelTransferButton"), "", "Cancel transfer",
         "Select an active transfer first."},
        {widget<QPushButton>(app, "cancelTransferButton"), "sent", "Cancel transfer",
         "That transfer is already finished."},
        {widget<QPushButton>(app, "retryTransferButton"), "", "Retry transfer",
         "Select a received transfer first."},
        {widget<QPushButton>(app, "retryTransferButton"), "uploading", retry_title,
         "Only incoming file transfers can be retried."},
        {widget<QPushButton>(app, "retryTransferButton"), "received", retry_title,
         "That transfer is not ready to retry."},
        {widget<QPushButton>(app, "retryTransferButton"), "failed", retry_title,
         "The original file offer is no longer available."},
        {widget<QPushButton>(app, "retryTransferButton"), "gone", retry_title,
         "The sender canceled this file. Ask them to send it again."},
        {widget<QPushButton>(app, "retryTransferButton"), "mine", retry_title,
         "You canceled this file and the sender removed it from the relay. Ask them to send it "
         "again."},
        {widget<QPushButton>(app, "retryTransferButton"), "declined", retry_title,
         "You declined this file: the sender stopped sending it. Ask them to send it again."},
        {widget<QPushButton>(app, "cancelTransferButton"), "gone", "Cancel transfer",
         "That transfer is already finished."},
        {widget<QPushButton>(app, "showFileButton"), "", "Show file",
         "Select a received transfer first."},
        {widget<QPushButton>(app, "showFileButton"), "uploading", "Show file",
         "That transfer does not have a local received file."},
    };
    for (const Case& c : cases) {
        // Drops the row of the case before, so that a case with an empty ID really runs without a
        // selection.
        widget<QTreeWidget>(app, "transferTree")->clearSelection();
        if (!c.selected.empty()) {
            select(app, c.selected);
        }
        // The list of shown boxes grows through the whole loop, so each case compares with the
        // count just before its own click.
        const std::size_t before = window.dialogs->shown.size();
        if (c.title.isEmpty()) {
            EXPECT_FALSE(c.button->isEnabled()) << c.selected;
            EXPECT_EQ(c.button->toolTip(), c.text) << c.selected;
            // Qt ignores click() on a button that is off, so the count must not change.
            c.button->click();
            EXPECT_EQ(window.dialogs->shown.size(), before) << c.selected;
            continue;
        }
        EXPECT_TRUE(c.button->isEnabled()) << c.text.toStdString();
        c.button->click();
        // Must stop the test on failure: last_box() below would otherwise read the box of an
        // earlier case, or nothing at all.
        ASSERT_EQ(window.dialogs->shown.size(), before + 1) << c.text.toStdString();
        EXPECT_EQ(last_box().kind, QStringLiteral("info"));
        EXPECT_EQ(last_box().title, c.title);
        EXPECT_EQ(last_box().text, c.text);
    }
    // The rows that ended for good say why in their tooltips, too.
    QTreeWidget* table = widget<QTreeWidget>(app, "transferTree");
    EXPECT_TRUE(table->topLevelItem(row_of(app, "declined"))
                    ->toolTip(0)
                    .startsWith(QStringLiteral("You declined")));
    // A failed row has not ended for good in the same sense: its own tooltip stays empty although
    // Retry is off for want of the offer.
    EXPECT_EQ(table->topLevelItem(row_of(app, "failed"))->toolTip(0), QString());
    // None of the refused clicks may have touched a record. "gone" reads "Canceled by peer" from
    // its event, not from a click.
    EXPECT_EQ(transfer_record(app, "sent").status, "Sent");
    EXPECT_EQ(transfer_record(app, "failed").status, "Failed");
    EXPECT_EQ(transfer_record(app, "gone").status, "Canceled by peer");

    // Cancel of an active row without a session: "Canceling" stays.
    select(app, "uploading");
    widget<QPushButton>(app, "cancelTransferButton")->click();
    // With no session to carry the cancel out, no "cancelled" event follows that could move the
    // row on.
    EXPECT_EQ(row_cells(app, row_of(app, "uploading"))[2], "Canceling");
    EXPECT_EQ(widget<QLabel>(app, "progressLine")->text(),
              QStringLiteral("Canceling selected transfer."));
}

TEST_F(AppTransfers, ShowFileRevealsTheFileOrOpensTheDownloadFolder) {
    VelorinApp& app = *window.app;
    velorin::testing::TempDir folder;
    // Two levels that do not exist yet, so opening the folder has to create the parent as well.
    const auto downloads = folder.path() / "new" / "downloads";
    widget<QLineEdit>(app, "saveDirEntry")->setText(QString::fromStdString(downloads.string()));
    write_file(folder.path() / "got.txt", "x");
    // Two received files, one that is really on disk and one whose path leads nowhere. They take
    // the two different ways through "Show file".
    deliver(
        {{"received",
          {{"id", "G"}, {"filename", "got.txt"}, {"path", (folder.path() / "got.txt").string()}}},
         {"received", {{"id", "H"}, {"filename", "gone.txt"}, {"path", "/nowhere/gone.txt"}}}});

    select(app, "G");
    widget<QPushButton>(app, "showFileButton")->click();
    ASSERT_EQ(window.dialogs->revealed.size(), 1u);
    // The file is revealed under its canonical path, so the expected value is resolved too; a
    // temporary folder reached through a symbolic link would otherwise not compare equal.
    EXPECT_EQ(window.dialogs->revealed[0].toStdString(),
              std::filesystem::canonical(folder.path() / "got.txt").string());

    // A double click on a row whose file is gone opens the download folder, made first.
    app.show();
    // The row's rectangle is known only after the shown window has been laid out, and the clicks
    // below aim at its center.
    QCoreApplication::processEvents();
    const QRect rect =
        widget<QTreeWidget>(app, "transferTree")
            ->visualItemRect(
                widget<QTreeWidget>(app, "transferTree")->topLevelItem(row_of(app, "H")));
    // A real double click starts with a press: the table acts only on the row pressed.
    QTest::mouseClick(widget<QTreeWidget>(app, "transferTree")->viewport(), Qt::LeftButton, {},
                      rect.center());
    QTest::mouseDClick(widget<QTreeWidget>(app, "transferTree")->viewport(), Qt::LeftButton, {},
                       rect.center());
    // The press and the double click together must open the folder once, not twice.
    ASSERT_EQ(window.dialogs->opened.size(), 1u);
    EXPECT_EQ(window.dialogs->opened[0].toStdString(), downloads.string());
    EXPECT_TRUE(std::filesystem::is_directory(downloads));
    // G was selected before, so the mouse itself moved the selection to H.
    EXPECT_EQ(selected_id(app), "H");
    EXPECT_TRUE(window.dialogs->boxes().empty());
}

TEST_F(AppTransfers, ClearDoneKeepsActiveRowsInTheirPlaces) {
    VelorinApp& app = *window.app;
    // Fifteen statuses, one row each. Five of them are finished: "Declined", "Sent", "Received",
    // "Canceled" and "Failed". The other ten must survive the button, among them "Canceling",
    // which is still waiting for its end.
    const std::vector<std::string> statuses = {
        "Offered",   "Queued",    "Declined",  "Preparing", "Encrypting",
        "Streaming", "Uploading", "Sent",      "Resuming",  "Downloading",
        "Verifying", "Received",  "Canceling", "Canceled",  "Failed"};
    for (const std::string& status : statuses) {
        row_in(status, status, "receive");
        // An offer under the row's own ID lets the test see whether the offers of cleared rows go
        // with them.
        transfers_panel(app).keep_offer({{"file_id", status}});
    }
    widget<QPushButton>(app, "clearDoneButton")->click();
    std::vector<std::string> left;
    for (int row = 0; row < widget<QTreeWidget>(app, "transferTree")->topLevelItemCount(); ++row) {
        left.push_back(row_cells(app, row)[2]);
    }
    // The order is the reverse of the list above because each new row went on top. The rows that
    // stay keep their places relative to each other.
    EXPECT_EQ(left, (std::vector<std::string>{"Canceling", "Verifying", "Downloading", "Resuming",
                                              "Uploading", "Streaming", "Encrypting", "Preparing",
                                              "Queued", "Offered"}));
    // Clearing must empty more than the table: the records and the offers of the finished rows go
    // as well, or hidden leftovers would pile up.
    EXPECT_EQ(transfers_panel(app).records().size(), 10u);
    EXPECT_FALSE(transfers_panel(app).has_offer("Sent"));
    EXPECT_TRUE(transfers_panel(app).has_offer("Queued"));
}

TEST_F(AppTransfers, DownloadFolderControls) {
    VelorinApp& app = *window.app;
    const QString before = widget<QLineEdit>(app, "saveDirEntry")->text();
    // No folder answer is scripted yet, so the dialog ends without a choice. Neither the field nor
    // the settings file may change; the file must not even be created.
    widget<QPushButton>(app, "browseSaveDirButton")->click();  // cancelled
    EXPECT_EQ(widget<QLineEdit>(app, "saveDirEntry")->text(), before);
    EXPECT_FALSE(std::filesystem::exists(window.settings_path()));

    window.dialogs->folder_answers = {QStringLiteral("/tmp/chosen")};
    widget<QPushButton>(app, "browseSaveDirButton")->click();
    EXPECT_EQ(widget<QLineEdit>(app, "saveDirEntry")->text(), QStringLiteral("/tmp/chosen"));
    // A chosen folder is saved at once, without any further action or closing of the window.
    EXPECT_EQ(load_config(window.settings_path())["save_dir"].get<std::string>(), "/tmp/chosen");

    // "Open" with an empty field makes and opens the default folder in the home folder.
    velorin::testing::TempDir home;
    // The environment belongs to the whole process, so the old value is kept to be put back after
    // the click.
    const QByteArray old_home = qgetenv("HOME");
    qputenv("HOME", QByteArray::fromStdString(home.path().string()));
    // Two spaces rather than nothing: a field with only blanks counts as empty.
    widget<QLineEdit>(app, "saveDirEntry")->setText(QStringLiteral("  "));
    widget<QPushButton>(app, "openSaveDirButton")->click();
    // Restored before the first ASSERT, which could leave the test early and let later tests run
    // with a home folder that is gone.
    qputenv("HOME", old_home);
    ASSERT_EQ(window.dialogs->opened.size(), 1u);
    EXPECT_EQ(window.dialogs->opened[0].toStdString(),
              (home.path() / "Downloads" / "Velorin").string());
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / "Downloads" / "Velorin"));
}

TEST_F(AppTransfers, OpenTrimsTheFolderRefusesARelativeOneAndSaysWhenNothingOpens) {
    VelorinApp& app = *window.app;
    InFreshCurrentFolder current;
    const std::filesystem::path relative = "relative-folder";
    // The leading space must be cut off before the path is judged, and the message quotes the
    // trimmed name.
    widget<QLineEdit>(app, "saveDirEntry")
        ->setText(QString::fromStdString(" " + relative.string()));
    widget<QPushButton>(app, "openSaveDirButton")->click();
    EXPECT_TRUE(window.chat_contains("The download folder \"" + relative.string() +
                                     "\" is not a full path."))
        << window.chat_text();
    // A refused folder is neither opened nor created. The fresh current folder makes the second
    // check meaningful, as nothing of that name can be there beforehand.
    EXPECT_TRUE(window.dialogs->opened.isEmpty());
    EXPECT_FALSE(std::filesystem::exists(relative));

    velorin::testing::TempDir folder;
    const auto downloads = folder.path() / "in";
    // Blanks on both sides, a tab among them, must not become part of the folder's name.
    widget<QLineEdit>(app, "saveDirEntry")
        ->setText(QString::fromStdString("  " + downloads.string() + " \t"));
    widget<QPushButton>(app, "openSaveDirButton")->click();
    ASSERT_EQ(window.dialogs->opened.size(), 1);
    EXPECT_EQ(window.dialogs->opened[0].toStdString(), downloads.string());
    EXPECT_TRUE(std::filesystem::is_directory(downloads));

    // Where the desktop has no opener, both buttons say so.
    window.dialogs->opener_works = false;
    // Remembering the text so far lets the comparison below look at exactly what the click added;
    // a second message or a missing blank line would fail it.
    std::string before = window.chat_text();
    widget<QPushButton>(app, "openSaveDirButton")->click();
    EXPECT_EQ(window.chat_text().substr(before.size()),
              "Could not open " + downloads.string() +
                  ": no program to open files and folders could be started.\n\n");
    write_file(downloads / "got.txt", "x");
    deliver({{"received",
              {{"id", "G"}, {"filename", "got.txt"}, {"path", (downloads / "got.txt").string()}}}});
    select(app, "G");
    before = window.chat_text();
    widget<QPushButton>(app, "showFileButton")->click();
    // The same failure, worded for a file: the message gives the canonical path, the one that
    // "Show file" hands to the file manager.
    EXPECT_EQ(window.chat_text().substr(before.size()),
              "Could not show " + std::filesystem::canonical(downloads / "got.txt").string() +
                  " in the file manager: no program to open files and folders could be "
                  "started.\n\n");
    // These refusals and failures are told in the chat log, and none of them may open a box.
    EXPECT_TRUE(window.dialogs->boxes().empty());
}

TEST_F(AppTransfers, TheProgressCellIsABar) {
    VelorinApp& app = *window.app;
    deliver({{"transfer", {{"id", "P"}, {"percent", 50}, {"text", "Downloaded p: 50%"}}}});
    app.show();
    QCoreApplication::processEvents();
    const QRect row =
        widget<QTreeWidget>(app, "transferTree")
            ->visualItemRect(widget<QTreeWidget>(app, "transferTree")->topLevelItem(0));
    // Column 3 holds the percent. Its position is taken relative to the viewport, like the row's
    // rectangle, so both fit the picture grabbed from the viewport below.
    const int left = widget<QTreeWidget>(app, "transferTree")->header()->sectionViewportPosition(3);
    const int width = widget<QTreeWidget>(app, "transferTree")->header()->sectionSize(3);
    // The coordinates are used directly as image pixels, so the test counts on a device pixel
    // ratio of 1.
    const QImage image = widget<QTreeWidget>(app, "transferTree")->viewport()->grab().toImage();
    const int y = row.top() + 7;
    // At 50% the bar ends in the middle of the cell. A point a quarter of the way across is filled
    // and one at three quarters shows the bar's background, so both checks have a wide margin.
    EXPECT_EQ(image.pixelColor(left + width / 4, y), QColor(ACCENT));
    EXPECT_EQ(image.pixelColor(left + width * 3 / 4, y), QColor(PANEL_ALT));
    // The File column beside it is a plain cell.
    EXPECT_EQ(
        image.pixelColor(widget<QTreeWidget>(app, "transferTree")->header()->sectionSize(0) - 5, y),
        QColor(PANEL));
}

// A transfer's waiting, retry and clean-up lines go to its row; lines that need the person, and
// lines of no known transfer, stay in the chat log.
TEST_F(AppTransfers, DiagnosticsGoToTheirRowAndStalledRowsSayWhatTheyWaitFor) {
    VelorinApp& app = *window.app;
    // A clock that the test moves by hand. The panel reads it through the lambda, so raising the
    // value makes time pass without waiting.
    double now = 100.0;
    transfers_panel(app).set_clock([&] { return now; });
    // Kept in a variable because the same event is delivered again later to end the stall. 1000 is
    // below 1024, so the rate shows as "1000 B/s".
    const nlohmann::json progress = {
        {"id", "W"},        {"direction", "receive"}, {"filename", "w.bin"},
        {"size", 2048},     {"percent", 50},          {"bytes_done", 1024},
        {"rate_bps", 1000}, {"eta_seconds", 30},      {"text", "Downloaded w.bin: 50%"}};
    // Builds a log event. With an empty ID the key is left out altogether, as for a message that
    // belongs to no transfer.
    const auto line = [](const std::string& id, const std::string& text) {
        nlohmann::json payload = {{"text", text}};
        if (!id.empty()) {
            payload["id"] = id;
        }
        return std::pair<std::string, nlohmann::json>("log", payload);
    };
    deliver({{"transfer", progress}});
    const std::string chat_before = window.chat_text();
    // Repeats are folded only when they follow each other: the first two lines become one with
    // "(×2)". The fourth has the same text but comes after another line, so it must not raise that
    // count to 3.
    deliver({line("W", "Waiting for chunk 12/600 to arrive."),
             line("W", "Waiting for chunk 12/600 to arrive."),
             line("W", "Retrying delete relay chunk 11/600 (2/4)."),
             line("W", "Waiting for chunk 12/600 to arrive.")});
    EXPECT_EQ(window.chat_text(), chat_before);
    // The item stays valid through the test because later events change the row in place, so its
    // tooltip can be read again at the end.
    const QTreeWidgetItem* row =
        widget<QTreeWidget>(app, "transferTree")->topLevelItem(row_of(app, "W"));
    const std::string tooltip = row->toolTip(2).toStdString();
    EXPECT_NE(tooltip.find("Waiting for chunk 12/600 to arrive. (\u00d72)\n"), std::string::npos)
        << tooltip;
    EXPECT_NE(tooltip.find("Retrying delete relay chunk 11/600 (2/4).\n"), std::string::npos);
    // The notes are on the row as a whole, not just on its status cell.
    EXPECT_EQ(row->toolTip(0), row->toolTip(2));

    // Still moving: the figures stay. Stalled: they go, and the row says what it waits for,
    // until progress comes again.
    now += STALL_SECONDS - 0.5;
    // Half a second short of the limit: a refresh must leave the speed and the time left alone.
    transfers_panel(app).refresh_stalled_rows();
    EXPECT_EQ(row_cells(app, 0),
              (Cells{"w.bin", "Receive", "Downloading", "50%", "2.0 KB", "1000 B/s", "0:30"}));
    // Now 0.5 seconds past the limit, since -0.5 + 1.0 = 0.5.
    now += 1.0;
    transfers_panel(app).refresh_stalled_rows();
    // The latest waiting line, without its " to arrive.", takes the place of the status. Speed and
    // time left go because they no longer hold; percent and size are still true and stay.
    EXPECT_EQ(row_cells(app, 0),
              (Cells{"w.bin", "Receive", "Waiting for chunk 12/600", "50%", "2.0 KB", "", ""}));
    // Only the cell shows the waiting text. The record keeps its real status, which code that
    // decides by status can go on using.
    EXPECT_EQ(transfer_record(app, "W").status, "Downloading");
    deliver({{"transfer", progress}});
    EXPECT_EQ(row_cells(app, 0)[2], "Downloading");
    EXPECT_EQ(row_cells(app, 0)[5], "1000 B/s");

    // Three lines that must reach the chat log: one for the person although it has a known ID, one
    // without an ID, and one whose ID has no row.
    deliver({line("W", "Peer declined a file transfer."), line("", "Relay notice"),
             line("unknown", "Waiting for chunk 1/2 to arrive.")});
    EXPECT_TRUE(window.chat_contains(
        "Peer declined a file transfer.\n\nRelay notice\n\nWaiting for chunk 1/2 to arrive.\n\n"));
    // A line for the person is not moved but doubled: it stands in the chat log and in the notes
    // of its row.
    EXPECT_NE(row->toolTip(0).toStdString().find("Peer declined a file transfer."),
              std::string::npos);
}

// ---- Two windows ----

class AppTransfersEndToEnd : public ::testing::Test {
  protected:
    // If pairing fails, this marks SetUp as fatally failed, and GoogleTest then skips the test
    // body instead of running it with unconnected windows.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(windows.pair_with_invite()); }

    // The contents depend on the size alone, so a test can check the received file against
    // patterned_bytes() of the same size.
    std::filesystem::path file(const std::string& name, std::size_t size) {
        const auto path = outbox.path() / name;
        write_file(path, patterned_bytes(size));
        return path;
    }

    // Looks a transfer up by filename, because its ID is not known to the test beforehand. The
    // first match wins, so the tests give each transfer its own name. Null until the window has
    // heard of the transfer; look it up again after events rather than keeping the pointer.
    const TransferRecord* record_of(WindowUnderTest& window, const std::string& name) {
        for (const auto& [id, record] : transfers_panel(*window.app).records()) {
            if (record.filename == name) {
                return &record;
            }
        }
        return nullptr;
    }
    // False also while there is no such transfer yet, so it can be polled from the moment a file
    // is dropped.
    bool status_is(WindowUnderTest& window, const std::string& name, const std::string& status) {
        const auto* record = record_of(window, name);
        return record != nullptr && record->status == status;
    }
    // Empty when the name is unknown. Passed on to select(), that finds no row and fails there
    // with a clear assertion.
    std::string id_of(WindowUnderTest& window, const std::string& name) {
        for (const auto& [id, record] : transfers_panel(*window.app).records()) {
            if (record.filename == name) {
                return id;
            }
        }
        return {};
    }

    // Declared before the windows and so destroyed after them: the files being sent outlast the
    // windows that read them.
    velorin::testing::TempDir outbox;
    PairedWindows windows;
    // References into the pair above, so they must be declared after it.
    WindowUnderTest& alice = windows.alice;
    WindowUnderTest& bob = windows.bob;
};

TEST_F(AppTransfersEndToEnd, ADroppedFileStreamsAndIsDownloadedAutomatically) {
    // Both recorders are in place before the drop. Statuses such as "Queued" may pass too quickly
    // for polling to catch, and the test expects the exact sequence.
    StatusRecorder sent(widget<QTreeWidget>(*alice.app, "transferTree"));
    StatusRecorder received(widget<QTreeWidget>(*bob.app, "transferTree"));
    // Files travel in chunks of 1 MiB, so this makes four, the last with 1234 bytes. The odd size
    // checks that a short last chunk is stored correctly, while the text still rounds to "3.0 MB".
    const std::string contents = patterned_bytes(3 * 1048576 + 1234);
    const auto path = outbox.path() / "report one.bin";
    write_file(path, contents);

    ASSERT_TRUE(drop_files(widget<QTreeWidget>(*alice.app, "transferTree"), {path}));
    EXPECT_TRUE(alice.chat_contains("Sending report one.bin (3.0 MB)\n\n"));
    ASSERT_TRUE(run_until([&] { return status_is(bob, "report one.bin", "Received"); }))
        << bob.chat_text();
    ASSERT_TRUE(run_until([&] { return status_is(alice, "report one.bin", "Sent"); }));

    EXPECT_EQ(
        received.of("report one.bin"),
        (std::vector<std::string>{"Offered", "Queued", "Downloading", "Verifying", "Received"}));
    EXPECT_EQ(sent.of("report one.bin"),
              (std::vector<std::string>{"Preparing", "Streaming", "Sent"}));
    const auto stored = windows.downloads(bob) / "report one.bin";
    EXPECT_EQ(read_file(stored), contents);
    EXPECT_EQ(transfer_record(*bob.app, id_of(bob, "report one.bin")).path, stored.string());
    EXPECT_TRUE(bob.chat_contains("Offered report one.bin (3.0 MB)\n\n"));
    EXPECT_TRUE(bob.chat_contains("Received report one.bin -> " + stored.string()));
    // With a session and auto-download on, the offer is accepted without a question, unlike the
    // offers in the test without a session.
    EXPECT_TRUE(bob.dialogs->boxes(QStringLiteral("question")).empty());

    // One transfer under way beside the finished one, for the screenshot: chunk downloads are
    // slowed until the picture is taken.
    windows.relay->add_fault({"GET", "/chunks/", 0, std::chrono::milliseconds(400), -1});
    ASSERT_TRUE(
        drop_files(widget<QTextEdit>(*alice.app, "chatLog"), {file("holiday.mov", 6 * 1048576)}));
    // Of six chunks one is about 16% and two about 33%, so the picture shows a transfer that is
    // clearly under way but not near its end.
    ASSERT_TRUE(run_until([&] {
        const auto* record = record_of(bob, "holiday.mov");
        return record != nullptr && record->percent.value_or(0) >= 30;
    }));
    save_screenshot_if_asked(bob.app.get(), QStringLiteral("transfers"));
    // The rest of the file then arrives at full speed and well within the wait.
    windows.relay->clear_faults();
    ASSERT_TRUE(run_until([&] { return status_is(bob, "holiday.mov", "Received"); }));
}

TEST_F(AppTransfersEndToEnd, DownloadsGoToTheTrimmedFolderAndNeverToARelativeOne) {
    // A relative folder would put the file under the program's current folder: refused, and the
    // offer is kept for Retry.
    InFreshCurrentFolder current;
    const std::filesystem::path relative = "relative-downloads";
    widget<QLineEdit>(*bob.app, "saveDirEntry")->setText(QString::fromStdString(relative.string()));
    // The name of the folder is checked when the download starts, so the transfer itself ends as
    // "Failed" and the reason goes to the chat log.
    ASSERT_TRUE(drop_files(widget<QTextEdit>(*alice.app, "chatLog"), {file("first.bin", 1000)}));
    ASSERT_TRUE(run_until([&] { return status_is(bob, "first.bin", "Failed"); }))
        << bob.chat_text();
    EXPECT_TRUE(
        bob.chat_contains("The download folder \"" + relative.string() + "\" is not a full path."));
    EXPECT_FALSE(std::filesystem::exists(relative));

    const auto downloads = windows.downloads(bob);
    widget<QLineEdit>(*bob.app, "saveDirEntry")
        ->setText(QString::fromStdString(" " + downloads.string() + "  "));
    ASSERT_TRUE(drop_files(widget<QTextEdit>(*alice.app, "chatLog"), {file("second.bin", 2000)}));
    ASSERT_TRUE(run_until([&] { return status_is(bob, "second.bin", "Received"); }))
        << bob.chat_text();
    EXPECT_EQ(read_file(downloads / "second.bin"), patterned_bytes(2000));
    // The stored path must be the trimmed one too, since "Show file" depends on it.
    EXPECT_EQ(record_of(bob, "second.bin")->path, (downloads / "second.bin").string());

    // Retry uses the folder that is in the field now, not the one refused at first, so the first
    // file ends up beside the second.
    select(*bob.app, id_of(bob, "first.bin"));
    widget<QPushButton>(*bob.app, "retryTransferButton")->click();
    ASSERT_TRUE(run_until([&] { return status_is(bob, "first.bin", "Received"); }))
        << bob.chat_text();
    EXPECT_EQ(read_file(downloads / "first.bin"), patterned_bytes(1000));
}

TEST_F(AppTransfersEndToEnd, DecliningAnOfferCancelsTheSend) {
    // Turning auto-download off is what makes the question appear. No answer is scripted for Bob,
    // and the offer must end as declined.
    widget<QCheckBox>(*bob.app, "autoDownloadCheck")->setChecked(false);
    // Slow uploads keep the send going until the decline arrives.
    windows.relay->add_fault({"POST", "/chunks/", 0, std::chrono::milliseconds(300), -1});
    // One answer for one opening of the file dialog, itself a list because several files can be
    // picked at once.
    alice.dialogs->file_answers = {
        {QString::fromStdString(file("no thanks.txt", 4 * 1048576).string())}};
    widget<QPushButton>(*alice.app, "attachButton")->click();

    ASSERT_TRUE(run_until([&] { return status_is(bob, "no thanks.txt", "Declined"); }));
    const auto questions = bob.dialogs->boxes(QStringLiteral("question"));
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, QStringLiteral("Incoming file"));
    EXPECT_EQ(questions[0].text, QStringLiteral("Download no thanks.txt (4.0 MB)?"));
    // The sender's row tells the decline, not a cancel of its own; neither row offers a retry.
    ASSERT_TRUE(run_until([&] { return status_is(alice, "no thanks.txt", "Declined by peer"); }))
        << alice.chat_text();
    EXPECT_TRUE(alice.chat_contains("Canceled sending no thanks.txt."));
    // A declined file leaves nothing behind, not even a partial one.
    EXPECT_TRUE(std::filesystem::is_empty(windows.downloads(bob)));
    select(*bob.app, id_of(bob, "no thanks.txt"));
    EXPECT_FALSE(widget<QPushButton>(*bob.app, "retryTransferButton")->isEnabled());
    EXPECT_EQ(widget<QPushButton>(*bob.app, "retryTransferButton")->toolTip(),
              QStringLiteral("You declined this file: the sender stopped sending it. Ask them to "
                             "send it again."));
}

// Both windows hear of cancels: whichever side cancels, both rows end without speed or time
// left, the sender's chunks leave the relay, and the receiver's Retry says why it cannot work.
TEST_F(AppTransfersEndToEnd, ACancelOnEitherSideEndsBothRowsHonestly) {
    // The name is different in each round because records are looked up by filename and the first
    // round's rows are still in the tables.
    struct Case {
        std::string name;
        WindowUnderTest* canceller;
    };
    for (const Case& c :
         {Case{"canceled by bob.bin", &bob}, Case{"canceled by alice.bin", &alice}}) {
        // Slow uploads keep the send going while the receiver fetches what is there.
        windows.relay->add_fault({"POST", "/chunks/", 0, std::chrono::milliseconds(200), -1});
        ASSERT_TRUE(
            drop_files(widget<QTextEdit>(*alice.app, "chatLog"), {file(c.name, 24 * 1048576)}));
        // Waits until Bob has at least one whole chunk. The cancel then strikes while one side is
        // still sending and the other has already stored something that must be cleaned up.
        ASSERT_TRUE(run_until([&] {
            const auto* record = record_of(bob, c.name);
            return record != nullptr && record->status == "Downloading" &&
                   record->bytes_done.value_or(0) >= 1048576;
        })) << bob.chat_text();
        // Alice sends in both rounds, so the loop changes who cancels but not who sends.
        WindowUnderTest& other = c.canceller == &bob ? alice : bob;
        select(*c.canceller->app, id_of(*c.canceller, c.name));
        widget<QPushButton>(*c.canceller->app, "cancelTransferButton")->click();

        // The two rows end with different words: the side that clicked reads "Canceled", the other
        // "Canceled by peer".
        ASSERT_TRUE(run_until([&] { return status_is(*c.canceller, c.name, "Canceled"); }))
            << c.canceller->chat_text();
        ASSERT_TRUE(run_until([&] { return status_is(other, c.name, "Canceled by peer"); }))
            << other.chat_text();
        // Lifts the slow uploads before the clean-up is awaited, and lets the next round start
        // with no fault but its own.
        windows.relay->clear_faults();
        for (WindowUnderTest* window : {&alice, &bob}) {
            const Cells cells =
                row_cells(*window->app, row_of(*window->app, id_of(*window, c.name)));
            EXPECT_EQ(cells[5], "") << c.name;
            EXPECT_EQ(cells[6], "") << c.name;
        }
        // Polled because the chunks may be deleted after the rows have already ended.
        EXPECT_TRUE(run_until([&] { return windows.relay->stored_chunk_count() == 0; }))
            << windows.relay->stored_chunk_count();
        EXPECT_TRUE(std::filesystem::is_empty(windows.downloads(bob)));
        // The line is written from the other side's view: when Bob cancels, it is Alice's and
        // speaks of sending; when Alice cancels, it is Bob's and speaks of receiving.
        const std::string by_peer_line =
            c.canceller == &bob ? "Canceled sending " + c.name + ": the receiver canceled it."
                                : "Canceled receiving " + c.name + ": the sender canceled it.";
        EXPECT_TRUE(other.chat_contains(by_peer_line)) << other.chat_text();

        // The chunks are gone: Retry offers nothing, and the row and the button say why.
        select(*bob.app, id_of(bob, c.name));
        QPushButton* retry = widget<QPushButton>(*bob.app, "retryTransferButton");
        EXPECT_FALSE(retry->isEnabled());
        // Seen from Bob in both rounds, as he is the receiver and the one who might want to retry.
        const std::string why = c.canceller == &bob
                                    ? "You canceled this file and the sender removed it from the "
                                      "relay. Ask them to send it again."
                                    : "The sender canceled this file. Ask them to send it again.";
        EXPECT_EQ(retry->toolTip().toStdString(), why);
        // Only the beginning is compared, because notes about the transfer can follow the reason
        // in the tooltip.
        EXPECT_TRUE(widget<QTreeWidget>(*bob.app, "transferTree")
                        ->topLevelItem(row_of(*bob.app, id_of(bob, c.name)))
                        ->toolTip(0)
                        .toStdString()
                        .starts_with(why));
        EXPECT_EQ(record_of(bob, c.name)->status,
                  c.canceller == &bob ? "Canceled" : "Canceled by peer");
        save_screenshot_if_asked(other.app.get(), c.canceller == &bob
                                                      ? QStringLiteral("cancel-alice")
                                                      : QStringLiteral("cancel-bob"));
    }
}

// A long transfer's waiting lines land in its row's tooltip, not in the chat log; an error still
// reaches the chat log.
TEST_F(AppTransfersEndToEnd, WaitingLinesGoToTheRowAndErrorsToTheChatLog) {
    // Uploads start slowly (the receiver waits for chunks), then the receiver's deletes stay slow
    // (its acknowledgements follow them, so the sender's relay window fills and it waits; slow
    // enough for that while several deletes go at once).
    windows.relay->add_fault({"POST", "/chunks/", 0, std::chrono::milliseconds(150), 6});
    // The -1 keeps this fault in force until clear_faults(), whereas the slow uploads above are
    // limited to 6, so that the sender soon gets ahead of the deletes.
    windows.relay->add_fault({"DELETE", "/chunks/", 0, std::chrono::milliseconds(300), -1});
    ASSERT_TRUE(
        drop_files(widget<QTextEdit>(*alice.app, "chatLog"), {file("long.bin", 40 * 1048576)}));
    // While Alice waits for room, a stall shows what her row waits for (her clock is moved on
    // rather than waiting out the quiet time).
    ASSERT_TRUE(run_until([&] {
        // The record holds the shortened waiting text before the row shows it. The cell changes
        // only once the transfer counts as stalled.
        const auto* record = record_of(alice, "long.bin");
        return record != nullptr && record->waiting_for == "Waiting for receiver";
    })) << alice.chat_text();
    // Twice the limit puts the last progress safely in the past even if some arrived a moment ago.
    // The refresh follows at once, before new events can be processed.
    transfers_panel(*alice.app).set_clock([] { return monotonic_now() + 2 * STALL_SECONDS; });
    transfers_panel(*alice.app).refresh_stalled_rows();
    const Cells stalled = row_cells(*alice.app, row_of(*alice.app, id_of(alice, "long.bin")));
    EXPECT_EQ(stalled[2], "Waiting for receiver");
    EXPECT_EQ(stalled[5], "");
    EXPECT_EQ(stalled[6], "");
    save_screenshot_if_asked(alice.app.get(), QStringLiteral("transfer-stalled"));
    // Back to the real clock before the transfer goes on, so that its further progress is timed by
    // it.
    transfers_panel(*alice.app).set_clock(monotonic_now);
    // Gets a longer limit of its own because 40 chunks with slowed deletes take their time.
    ASSERT_TRUE(
        run_until([&] { return status_is(bob, "long.bin", "Received"); }, std::chrono::seconds(60)))
        << bob.chat_text();
    ASSERT_TRUE(run_until([&] { return status_is(alice, "long.bin", "Sent"); }));
    windows.relay->clear_faults();

    const auto tooltip = [&](WindowUnderTest& window) {
        const int row = row_of(*window.app, id_of(window, "long.bin"));
        return widget<QTreeWidget>(*window.app, "transferTree")
            ->topLevelItem(row)
            ->toolTip(0)
            .toStdString();
    };
    // Looks for a part of the text, since the numbers and the repeat counts depend on the timing
    // of the run.
    EXPECT_NE(tooltip(alice).find("Waiting for receiver cleanup"), std::string::npos)
        << tooltip(alice);
    EXPECT_NE(tooltip(bob).find("Waiting for chunk "), std::string::npos) << tooltip(bob);
    for (WindowUnderTest* window : {&alice, &bob}) {
        EXPECT_FALSE(window->chat_contains("Waiting for receiver")) << window->chat_text();
        EXPECT_FALSE(window->chat_contains("Waiting for chunk")) << window->chat_text();
    }

    // Status 500 without a delay makes the downloads fail instead of slowing them. The file of
    // 1000 bytes fits into one chunk, hence "chunk 1/1" in the error.
    windows.relay->add_fault({"GET", "/chunks/", 500, std::chrono::milliseconds(0), -1});
    ASSERT_TRUE(drop_files(widget<QTextEdit>(*alice.app, "chatLog"), {file("broken.bin", 1000)}));
    ASSERT_TRUE(run_until([&] { return status_is(bob, "broken.bin", "Failed"); }));
    EXPECT_TRUE(bob.chat_contains("Error: File download failed: Could not download chunk 1/1"))
        << bob.chat_text();
}

// Bob's window plays an older client: it announces no capabilities, so Alice sends in legacy mode
// and neither side tells the other of a cancel.
class AppTransfersWithOlderPeer : public AppTransfersEndToEnd {
  protected:
    // The timings must be set before the base class pairs the windows, because the session that
    // pairing starts is the one that would announce the capabilities.
    void SetUp() override {
        SessionTimings older = fast_session_timings();
        older.announce_capabilities = false;
        bob.app->set_session_timings(older);
        AppTransfersEndToEnd::SetUp();
    }
};

// Nothing is told, the chunks stay on the relay, so the canceled download keeps its partial file
// and Retry goes on from it.
TEST_F(AppTransfersWithOlderPeer, ACanceledDownloadIsNotToldAndCanBeRetried) {
    StatusRecorder received(widget<QTreeWidget>(*bob.app, "transferTree"));
    // The second chunk takes long enough to cancel the download while it is being fetched.
    windows.relay->add_fault({"GET", "/chunks/1", 0, std::chrono::milliseconds(1500), 1});
    // Three chunks, the last of 5 bytes. Chunk paths count from 0, so the slowed "/chunks/1" is
    // the second.
    const std::string contents = patterned_bytes(2 * 1048576 + 5);
    const auto path = outbox.path() / "again.bin";
    write_file(path, contents);
    ASSERT_TRUE(drop_files(widget<QPlainTextEdit>(*alice.app, "messageInput"), {path}));

    // Once 1 MiB is done the first chunk is stored and the slow second one is being fetched, which
    // leaves 1.5 seconds for the cancel.
    ASSERT_TRUE(run_until([&] {
        const auto* record = record_of(bob, "again.bin");
        return record != nullptr && record->bytes_done.value_or(0) >= 1048576;
    }));
    select(*bob.app, id_of(bob, "again.bin"));
    widget<QPushButton>(*bob.app, "cancelTransferButton")->click();
    // Checked without polling: the row and the progress line change with the click itself, while
    // "Canceled" comes later from the session.
    EXPECT_EQ(record_of(bob, "again.bin")->status, "Canceling");
    EXPECT_EQ(widget<QLabel>(*bob.app, "progressLine")->text(),
              QStringLiteral("Canceling selected transfer."));
    ASSERT_TRUE(run_until([&] { return status_is(bob, "again.bin", "Canceled"); }));
    EXPECT_TRUE(bob.chat_contains("Canceled receiving again.bin."));
    // The partial file has the transfer's ID in its name, which is how a retry of the same
    // transfer can find it again.
    const auto partial =
        windows.downloads(bob) / ("again.bin." + id_of(bob, "again.bin") + ".part");
    // Exactly the first chunk: the one being fetched when the cancel came was not added.
    EXPECT_EQ(std::filesystem::file_size(partial), 1048576u);

    // The row is still selected from the cancel, so Retry acts on the same transfer.
    widget<QPushButton>(*bob.app, "retryTransferButton")->click();
    EXPECT_EQ(widget<QLabel>(*bob.app, "progressLine")->text(),
              QStringLiteral("Retrying selected transfer."));
    ASSERT_TRUE(run_until([&] { return status_is(bob, "again.bin", "Received"); }))
        << bob.chat_text();
    EXPECT_EQ(read_file(windows.downloads(bob) / "again.bin"), contents);
    const auto statuses = received.of("again.bin");
    // The statuses before the cancel are left out of the comparison. Were "Canceled" missing, the
    // list would be empty and the check below would fail.
    const std::vector<std::string> after_cancel(
        std::find(statuses.begin(), statuses.end(), "Canceled"), statuses.end());
    // "Resuming" between "Queued" and "Downloading" shows that the retry went on from the partial
    // file rather than starting over.
    EXPECT_EQ(after_cancel, (std::vector<std::string>{"Canceled", "Queued", "Resuming",
                                                      "Downloading", "Verifying", "Received"}));
    // Alice's legacy send had ended, and she heard nothing of the cancel.
    EXPECT_EQ(record_of(alice, "again.bin")->status, "Sent");
    // No notes either: nothing about the cancel reached her row in any form.
    EXPECT_TRUE(record_of(alice, "again.bin")->notes.empty());
}

// Alice plays a sender that hears of no failure (older than "file_cancel_v1"): a download that
// fails leaves her chunks on the relay, so a Retry resumes it. (A sender of this version is told
// and stops: then the file must be sent again.)
class AppTransfersFromAnOlderSender : public AppTransfersEndToEnd {
  protected:
    // Here it is Alice, the sender, who announces nothing, and again this is set before pairing.
    // The base class's SetUp is not called, so the pairing is done here.
    void SetUp() override {
        SessionTimings older = fast_session_timings();
        older.announce_capabilities = false;
        windows.alice.app->set_session_timings(older);
        ASSERT_NO_FATAL_FAILURE(windows.pair_with_invite());
    }
};

TEST_F(AppTransfersFromAnOlderSender, RetryResumesAFailedDownloadFromThePartialFile) {
    StatusRecorder received(widget<QTreeWidget>(*bob.app, "transferTree"));
    // The fourth chunk cannot be fetched, so the download fails after storing three.
    windows.relay->add_fault({"GET", "/chunks/3", 500, std::chrono::milliseconds(0), -1});
    // Six chunks, so that after the three stored ones there is still a good part left for the
    // retry to fetch.
    const std::string contents = patterned_bytes(5 * 1048576 + 77);
    const auto path = outbox.path() / "big.bin";
    write_file(path, contents);
    ASSERT_TRUE(drop_files(widget<QLabel>(*alice.app, "dropZone"), {path}));

    ASSERT_TRUE(run_until([&] { return status_is(bob, "big.bin", "Failed"); })) << bob.chat_text();
    // The comparison with true also fails when the flag was never set.
    EXPECT_EQ(record_of(bob, "big.bin")->resumable, true);
    EXPECT_TRUE(bob.chat_contains("Error: File download failed: "));
    const std::string id = id_of(bob, "big.bin");
    const auto partial = windows.downloads(bob) / ("big.bin." + id + ".part");
    ASSERT_TRUE(std::filesystem::exists(partial));
    // Whole chunks only: three of 1 MiB, with nothing of the one that failed.
    EXPECT_EQ(std::filesystem::file_size(partial), 3 * 1048576u);

    // Must come before Retry, or the fourth chunk would fail again.
    windows.relay->clear_faults();
    select(*bob.app, id);
    widget<QPushButton>(*bob.app, "retryTransferButton")->click();
    ASSERT_TRUE(run_until([&] { return status_is(bob, "big.bin", "Received"); }))
        << bob.chat_text();
    EXPECT_EQ(read_file(windows.downloads(bob) / "big.bin"), contents);
    // The partial file must not stay beside the finished one.
    EXPECT_FALSE(std::filesystem::exists(partial));
    const auto statuses = received.of("big.bin");
    const auto failed = std::find(statuses.begin(), statuses.end(), "Failed");
    // Stops here if the status was never recorded, so the history below starts from a real entry.
    ASSERT_NE(failed, statuses.end());
    EXPECT_EQ((std::vector<std::string>(failed, statuses.end())),
              (std::vector<std::string>{"Failed", "Queued", "Resuming", "Downloading", "Verifying",
                                        "Received"}));
}

}  // namespace
}  // namespace velorin::testing
