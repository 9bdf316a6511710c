// SPDX-License-Identifier: Apache-2.0
// The saved contacts panel: the table, its three buttons and double click, saving the contact of
// a connection, and two windows that meet again through their saved contact after a restart.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "client_gui/logic/formatting.hpp"
#include "client_gui/logic/settings_file.hpp"
#include "gui/paired_windows.hpp"
#include "support/scoped_env.hpp"
#include "support/silent_secret_service.hpp"
#include "velorin/contacts/invite.hpp"
#include "velorin/crypto/crypto.hpp"

namespace velorin::testing {
namespace {

// Follows saved contacts from the settings file into the table and back. Windows start from JSON
// built by contact() and settings_with(); table() and select_contact() read and drive the tree,
// and the file is read again to see what was saved. Secrets are sealed when a contact is made, so
// the private folders must be set up before that, which the fixture's constructor does. Sealing
// and opening secrets inside a window runs in the background, so those results are awaited with
// run_until. Later tests damage the file, block the key folder or silence the keyring, and the
// last one pairs two windows twice.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A saved contact for a fresh pairing code, connected at `last` (0: never).
nlohmann::json contact(const std::string& name, std::int64_t last) {
    nlohmann::json record = contact_from_invite(
        parse_invite(create_relay_invite(generate_pair_code(), "http://127.0.0.1:1", "token")),
        name.empty() ? "x" : name);
    record["name"] = name;
    record["last_connected_at"] = last;
    return record;
}

std::string settings_with(const std::vector<nlohmann::json>& contacts) {
    // The double braces make an object with one key. The other settings are left out of the file.
    return nlohmann::json{{"contacts", contacts}}.dump();
}

// One row per contact as id, name and last connection. The id is not a visible column: it is kept
// as user data on the first one.
std::vector<std::vector<std::string>> table(const VelorinApp& app) {
    std::vector<std::vector<std::string>> rows;
    for (int row = 0; row < widget<QTreeWidget>(app, "contactTree")->topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = widget<QTreeWidget>(app, "contactTree")->topLevelItem(row);
        rows.push_back({item->data(0, Qt::UserRole).toString().toStdString(),
                        item->text(0).toStdString(), item->text(1).toStdString()});
    }
    return rows;
}

// Finds the row by id, since names may be repeated, blank or replaced by a default, and the row
// number changes with the time of the last connection.
void select_contact(VelorinApp& app, const std::string& id) {
    for (int row = 0; row < widget<QTreeWidget>(app, "contactTree")->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = widget<QTreeWidget>(app, "contactTree")->topLevelItem(row);
        if (item->data(0, Qt::UserRole).toString().toStdString() == id) {
            widget<QTreeWidget>(app, "contactTree")->setCurrentItem(item);
            return;
        }
    }
    // FAIL returns from this helper only; the test that called it goes on with the old selection,
    // though it is marked as failed.
    FAIL() << "no row " << id;
}

class AppContacts : public ::testing::Test {
  protected:
    // Runs before the test body, so the variables are in place before a contact is sealed or a
    // window is made.
    AppContacts() { use_private_user_folders(); }

    // Drains the queue once, on this thread. Work that the event hands to the background is not
    // finished on return, so callers wait for its result.
    void deliver(WindowUnderTest& window, const std::string& type, const nlohmann::json& payload) {
        window.app->event_sink()(type, payload);
        window.app->process_events();
    }

    // At least one box must have been shown, since back() on an empty vector is undefined.
    ScriptedDialogs::Shown last_box(const WindowUnderTest& window) const {
        return window.dialogs->shown.back();
    }

    // Reads the file anew at each call, so it shows what was really written and not what the panel
    // holds in memory.
    std::vector<nlohmann::json> saved_contacts(const WindowUnderTest& window) const {
        return load_config(window.settings_path())["contacts"].get<std::vector<nlohmann::json>>();
    }
};

TEST_F(AppContacts, WithoutASelectionTheButtonsAskForOne) {
    WindowUnderTest window;
    VelorinApp& app = *window.app;
    EXPECT_EQ(widget<QTreeWidget>(app, "contactTree")->topLevelItemCount(), 0);
    for (const auto& [button, title] :
         {std::pair{widget<QPushButton>(app, "contactConnectButton"), "Saved contacts"},
          std::pair{widget<QPushButton>(app, "renameContactButton"), "Rename contact"},
          std::pair{widget<QPushButton>(app, "forgetContactButton"), "Forget contact"}}) {
        // The table is empty, so there is nothing that could be selected.
        button->click();
        EXPECT_EQ(last_box(window).kind, QStringLiteral("info"));
        EXPECT_EQ(last_box(window).title, QString::fromLatin1(title));
        EXPECT_EQ(last_box(window).text, QStringLiteral("Select a saved contact first."));
    }
    // One box per click: after the refusal no button goes on to its prompt or question.
    EXPECT_EQ(window.dialogs->shown.size(), 3u);
}

TEST_F(AppContacts, TheTableListsNewestFirstWithTheirLastConnection) {
    const std::int64_t now = unix_now();
    // Older than the range shown in days, so the table gives it as format_contact_time writes it.
    const std::int64_t ten_days_ago = now - 10 * 86400;
    const std::vector<nlohmann::json> contacts = {
        contact("Never met", 0), contact("Ten days", ten_days_ago), contact("Just now", now - 30),
        contact("", now - 3 * 86400 - 5), contact("Ninety", now - 90 * 60)};
    WindowUnderTest window(settings_with(contacts));
    const auto id = [&](std::size_t index) { return contacts[index]["id"].get<std::string>(); };
    // Expected order by last connection, newest first: 30 seconds ago is "Now", 90 minutes is cut
    // down to "1h ago", three days and five seconds to "3d ago", and 0 means "Never" and comes
    // last. The record with a blank name was given the default name made from its session id on
    // loading.
    EXPECT_EQ(
        table(*window.app),
        (std::vector<std::vector<std::string>>{
            {id(2), "Just now", "Now"},
            {id(4), "Ninety", "1h ago"},
            {id(3), default_contact_name(contacts[3]["session_id"].get<std::string>()), "3d ago"},
            {id(1), "Ten days", format_contact_time(nlohmann::json(ten_days_ago))},
            {id(0), "Never met", "Never"}}));

    // Records loaded from the file always have a name; one without shows as "Peer".
    ContactList nameless = contacts_panel(*window.app).contacts();
    // The list is held newest first, so its index 0 is also row 0 of the table.
    nameless[0]["name"] = "";
    contacts_panel(*window.app).replace_contacts(nameless);
    // Replacing the list does not redraw the table; that has to be asked for.
    contacts_panel(*window.app).refresh_table();
    EXPECT_EQ(table(*window.app)[0][1], "Peer");
}

// Covers the three outcomes of the prompt: cancelled, a new name, and blanks. The selection is
// held by id, so it must survive the table being filled again.
TEST_F(AppContacts, RenameAsksForTheNameAndKeepsTheSelection) {
    const std::vector<nlohmann::json> contacts = {contact("Old name", unix_now() - 7200),
                                                  contact("Other", unix_now())};
    const std::string id = contacts[0]["id"].get<std::string>();
    WindowUnderTest window(settings_with(contacts));
    VelorinApp& app = *window.app;
    select_contact(app, id);
    // Kept to show that a cancelled prompt leaves the file byte for byte as it was.
    const std::string before = read_file(window.settings_path());

    widget<QPushButton>(app, "renameContactButton")->click();  // cancelled
    EXPECT_EQ(last_box(window).kind, QStringLiteral("prompt"));
    EXPECT_EQ(last_box(window).title, QStringLiteral("Rename contact"));
    // The recorder joins the label and the initial text with "|", so this also checks that the
    // prompt opens with the present name.
    EXPECT_EQ(last_box(window).text, QStringLiteral("Contact name:|Old name"));
    EXPECT_EQ(read_file(window.settings_path()), before);

    // Taken in order by the next two clicks: the new name first, then the blanks.
    window.dialogs->prompt_answers = {QStringLiteral("<i>New</i> name"), QStringLiteral("   ")};
    widget<QPushButton>(app, "renameContactButton")->click();
    // Row 1, because "Other" connected later; 7200 seconds ago is "2h ago". The tags must come
    // through as plain characters.
    EXPECT_EQ(table(app)[1], (std::vector<std::string>{id, "<i>New</i> name", "2h ago"}));
    EXPECT_EQ(contacts_panel(app).selected_contact_id(), id);
    EXPECT_EQ(saved_contacts(window)[1]["name"].get<std::string>(), "<i>New</i> name");

    // A blank name changes nothing but still saves.
    std::filesystem::remove(window.settings_path());
    // The file was removed just before, so finding it again proves that a save took place even
    // though no name changed.
    widget<QPushButton>(app, "renameContactButton")->click();
    EXPECT_EQ(table(app)[1][1], "<i>New</i> name");
    EXPECT_EQ(saved_contacts(window).size(), 2u);
    EXPECT_EQ(contacts_panel(app).selected_contact_id(), id);
}

// The question names the contact, or says "this contact" when the name is blank. Both wordings are
// checked, the blank one together with the answer no.
TEST_F(AppContacts, ForgetAsksAndRemovesOnlyOnYes) {
    const std::vector<nlohmann::json> contacts = {contact("Carol", unix_now()),
                                                  contact("", unix_now() - 60)};
    WindowUnderTest window(settings_with(contacts));
    VelorinApp& app = *window.app;
    ContactList nameless = contacts_panel(app).contacts();
    nameless[1]["name"] = "";  // as only a record made in memory can be
    contacts_panel(app).replace_contacts(nameless);
    // Selected by id after the list was replaced; the table still has its rows from the start.
    select_contact(app, contacts[1]["id"].get<std::string>());
    // The queue of answers is empty, which the scripted dialogs treat as no.
    widget<QPushButton>(app, "forgetContactButton")->click();  // answered no
    EXPECT_EQ(last_box(window).kind, QStringLiteral("question"));
    EXPECT_EQ(last_box(window).title, QStringLiteral("Forget contact"));
    EXPECT_EQ(
        last_box(window).text,
        QStringLiteral("Forget this contact? You will need a new invite to reconnect later."));
    EXPECT_EQ(widget<QTreeWidget>(app, "contactTree")->topLevelItemCount(), 2);

    select_contact(app, contacts[0]["id"].get<std::string>());
    window.dialogs->yes_no_answers = {true};
    widget<QPushButton>(app, "forgetContactButton")->click();
    EXPECT_EQ(last_box(window).text,
              QStringLiteral("Forget Carol? You will need a new invite to reconnect later."));
    ASSERT_EQ(table(app).size(), 1u);
    // The nameless contact is the one left, so the selected row was removed and not merely the
    // last or first one.
    EXPECT_EQ(table(app)[0][0], contacts[1]["id"].get<std::string>());
    ASSERT_EQ(saved_contacts(window).size(), 1u);
    // The selection goes with the forgotten contact. It must not pass to the neighbouring row,
    // where a second click would ask about someone else.
    EXPECT_EQ(contacts_panel(app).selected_contact_id(), "");
}

// Three ways a contact does not connect: its secret cannot be opened, it has gone from the list,
// or a session exists already. None of them may leave the connecting flag set, as that would block
// later attempts.
TEST_F(AppContacts, ConnectRefusalsAndFailures) {
    nlohmann::json damaged = contact("Damaged", unix_now());
    // The prefix still names the key file as protection, but what follows it cannot be opened.
    damaged["secret"] = "keyfile:AAAA";
    const std::vector<nlohmann::json> contacts = {damaged, contact("Fine", unix_now() - 100)};
    WindowUnderTest window(settings_with(contacts));
    VelorinApp& app = *window.app;

    select_contact(app, damaged["id"].get<std::string>());
    widget<QPushButton>(app, "contactConnectButton")->click();
    // The secret is opened in the background, so the box comes some time after the click.
    ASSERT_TRUE(run_until([&] { return !window.dialogs->shown.empty(); }));
    EXPECT_EQ(last_box(window).kind, QStringLiteral("error"));
    EXPECT_EQ(last_box(window).title, QStringLiteral("Saved contact"));
    EXPECT_EQ(last_box(window).text, QStringLiteral("Saved contact could not be decrypted."));
    EXPECT_FALSE(app.shared().connecting.load());
    // Nothing was sent to a relay, so the window goes back to "Offline" and not to "Needs
    // attention".
    EXPECT_EQ(sidebar(app).status(), QStringLiteral("Offline"));

    // Gone from the list since the table was filled.
    select_contact(app, contacts[1]["id"].get<std::string>());
    // Empties the list but leaves the table as it is, so the row stays selected while its record
    // is gone.
    contacts_panel(app).replace_contacts({});
    widget<QPushButton>(app, "contactConnectButton")->click();
    EXPECT_EQ(last_box(window).title, QStringLiteral("Saved contacts"));
    EXPECT_EQ(last_box(window).text, QStringLiteral("That saved contact could not be found."));
    // The refusal also redraws the table, which removes the outdated row.
    EXPECT_EQ(widget<QTreeWidget>(app, "contactTree")->topLevelItemCount(), 0);

    // With a session handed over, a double click on a contact connects nothing.
    contacts_panel(app).replace_contacts(load_contacts(nlohmann::json{{"contacts", contacts}}));
    contacts_panel(app).refresh_table();
    // The session is published without being started; its mere presence is what makes Connect
    // refuse.
    app.shared().publish_session(
        SecureSession::create("http://127.0.0.1:1", generate_pair_code(), "", app.event_sink()));
    app.show();
    // Lets the window lay itself out, since an item's rectangle means nothing before that.
    QCoreApplication::processEvents();
    const QRect rect =
        widget<QTreeWidget>(app, "contactTree")
            ->visualItemRect(widget<QTreeWidget>(app, "contactTree")->topLevelItem(1));
    // Item views take mouse events on their viewport, and visualItemRect gives viewport
    // coordinates. The single click selects the row and the double click asks to connect.
    QTest::mouseClick(widget<QTreeWidget>(app, "contactTree")->viewport(), Qt::LeftButton, {},
                      rect.center());
    QTest::mouseDClick(widget<QTreeWidget>(app, "contactTree")->viewport(), Qt::LeftButton, {},
                       rect.center());
    EXPECT_EQ(last_box(window).title, QStringLiteral("Already connected"));
    EXPECT_EQ(last_box(window).text,
              QStringLiteral("Restart the app to connect to a different contact."));
    // The refusal leaves the clicked contact selected: row 1 is "Fine", 100 seconds older than the
    // damaged one.
    EXPECT_EQ(contacts_panel(app).selected_contact_id(), contacts[1]["id"].get<std::string>());
    EXPECT_FALSE(app.shared().connecting.load());
}

// A connection becomes a contact in two steps: "ready" stores the pending invite under its session
// id, and "peer" later fills in the name. The selection and the stored name must both outlast
// these updates.
TEST_F(AppContacts, ReadyAndPeerSaveTheConnectionAsAContact) {
    const nlohmann::json older = contact("Older", unix_now() - 5000);
    WindowUnderTest window(settings_with({older}));
    VelorinApp& app = *window.app;
    select_contact(app, older["id"].get<std::string>());
    const PairCode code = generate_pair_code();
    // Stands in for what a connection made from an invite leaves behind; "ready" turns it into a
    // contact.
    app.shared().set_pending_contact_invite(
        parse_invite(create_relay_invite(code, "https://relay.test", "relay-token")));

    deliver(window, "ready", {{"text", "Securely paired."}, {"fingerprint", "F"}});
    // The id is known as soon as the event is handled, while the row appears only after the secret
    // was sealed in the background.
    EXPECT_EQ(contacts_panel(app).pending_contact_id(), code.session_id);
    ASSERT_TRUE(run_until([&] { return table(app).size() == 2; }));
    // No name has arrived yet, so the new contact shows as "Peer". The older one, 5000 seconds
    // back, is cut down to "1h ago".
    EXPECT_EQ(table(app), (std::vector<std::vector<std::string>>{
                              {code.session_id, "Peer", "Now"},
                              {older["id"].get<std::string>(), "Older", "1h ago"}}));
    // The saved one moved below the new contact and stays selected.
    EXPECT_EQ(contacts_panel(app).selected_contact_id(), older["id"].get<std::string>());
    const auto saved = saved_contacts(window);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["relay_url"].get<std::string>(), "https://relay.test");
    // The relay token is not a plain field of the record: it is got back by opening the sealed
    // secret, so this checks sealing and opening together.
    EXPECT_EQ(invite_from_contact(saved[0]).relay_token, "relay-token");
    EXPECT_TRUE(window.chat_contains("Securely paired.\n\n"));

    deliver(window, "peer", {{"name", "  Dana  "}, {"text", "Peer identified as Dana."}});
    // The blanks around the name are dropped before it is stored.
    EXPECT_TRUE(run_until([&] { return table(app)[0][1] == "Dana"; }));
    // A later "ready" keeps the stored name.
    const std::string saved_before = read_file(window.settings_path());
    deliver(window, "ready", {{"text", "Securely paired again."}});
    // Waits for the file to change, so the name is checked after the second save. Checked at once,
    // it would still be the earlier "Dana" whatever that save did.
    ASSERT_TRUE(run_until([&] { return read_file(window.settings_path()) != saved_before; }));
    EXPECT_EQ(table(app)[0][1], "Dana");
    EXPECT_EQ(saved_contacts(window)[0]["name"].get<std::string>(), "Dana");
}

// Saving a contact is a side effect of "ready". When it fails, the person is told in the chat, and
// the pairing itself goes on as if nothing had happened.
TEST_F(AppContacts, AContactThatCannotBeProtectedIsReportedAndTheEventGoesOn) {
    WindowUnderTest window;
    VelorinApp& app = *window.app;
    app.shared().set_pending_contact_invite(
        parse_invite(create_relay_invite(generate_pair_code(), "https://relay.test", "t")));
    // The key folder is a file, so no key can be kept in it.
    velorin::testing::TempDir folder;
    write_file(folder.path() / "not-a-folder", "x");
    // The variable belongs to the whole process and later tests need the real folder, so the value
    // is kept and put back.
    const QByteArray kept = qgetenv("VELORIN_SECRET_KEY_DIR");
    qputenv("VELORIN_SECRET_KEY_DIR",
            QByteArray::fromStdString((folder.path() / "not-a-folder").string()));
    deliver(window, "ready", {{"text", "Securely paired."}});
    // The save runs in the background and needs the bad folder until it has failed, so the
    // variable is put back only after the report.
    EXPECT_TRUE(run_until([&] { return window.chat_contains("Could not save the contact: "); }));
    qputenv("VELORIN_SECRET_KEY_DIR", kept);

    EXPECT_TRUE(window.chat_contains("Securely paired.\n\n"));
    // A contact that could not be sealed does not appear in the table either, so nothing is listed
    // that would be lost at the next start.
    EXPECT_EQ(widget<QTreeWidget>(app, "contactTree")->topLevelItemCount(), 0);
    EXPECT_EQ(sidebar(app).status(), QStringLiteral("Encrypted session active"));
}

TEST_F(AppContacts, ContactsInAFileWithAByteOrderMarkSurviveAClose) {
    const std::vector<nlohmann::json> contacts = {contact("Erin", unix_now() - 60),
                                                  contact("Finn", unix_now() - 120)};
    // The three bytes are the UTF-8 byte order mark, which some editors put at the start of a file
    // and which is not part of the JSON.
    WindowUnderTest window("\xEF\xBB\xBF" + settings_with(contacts));
    ASSERT_EQ(table(*window.app).size(), 2u);
    // Closing writes the settings. Had the mark made the file count as unreadable, the contacts
    // would be overwritten here with an empty list.
    window.app->close();
    const auto saved = saved_contacts(window);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["id"], contacts[0]["id"]);
    // Compares the opened pairing codes, to show that the secrets still work and not merely that
    // the records are there.
    EXPECT_EQ(invite_from_contact(saved[1]).pair_code, invite_from_contact(contacts[1]).pair_code);
    EXPECT_FALSE(window.chat_contains("could not be read"));
    // The folder must hold nothing but the settings file: a backup beside it would mean that the
    // file was taken for damaged.
    for (const auto& entry :
         std::filesystem::directory_iterator(window.settings_path().parent_path())) {
        EXPECT_EQ(entry.path().filename(), "config.json");
    }
}

// A file that cannot be parsed must not be lost to the next save. It is set aside once at the
// start, and the saves that follow write a fresh file without touching the copy.
TEST_F(AppContacts, AnUnreadableFileIsKeptBesideTheNewOneAndReportedOnce) {
    // One typo: a comma before the closing brace.
    std::string broken = settings_with({contact("Gail", unix_now())});
    // The last character is the closing brace, so inserting at size() - 1 turns "...]}" into
    // "...],}".
    broken.insert(broken.size() - 1, ",");
    WindowUnderTest window(broken);
    VelorinApp& app = *window.app;
    EXPECT_EQ(widget<QTreeWidget>(app, "contactTree")->topLevelItemCount(), 0);

    const std::filesystem::path folder = window.settings_path().parent_path();
    // Lists the folder anew at each call, so later calls would see a second backup.
    const auto backups = [&] {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().filename().string().starts_with("config.json.unreadable-")) {
                found.push_back(entry.path());
            }
        }
        return found;
    };
    // The backup exists as soon as the window does, before anything has been saved over the
    // original.
    ASSERT_EQ(backups().size(), 1u);
    const std::string backup = backups()[0].string();
    const std::string line = "The settings file " + window.settings_path().string() +
                             " could not be read (it is not valid JSON), so the window started "
                             "with default settings. The file was kept as " +
                             backup + ".";
    EXPECT_TRUE(window.chat_contains(line)) << window.chat_text();

    widget<QCheckBox>(app, "autoDownloadCheck")->click();  // saves
    app.close();                                           // saves again
    EXPECT_EQ(backups().size(), 1u);
    // The copy is byte for byte the broken text, so the contact in it can still be rescued by
    // hand.
    EXPECT_EQ(read_file(backup), broken);
    const std::string chat = window.chat_text();
    // The first and the last place of the phrase are the same only when it occurs once; that it
    // occurs at all was checked above.
    EXPECT_EQ(chat.find("could not be read"), chat.rfind("could not be read")) << chat;
    const nlohmann::json rewritten = load_config(window.settings_path());
    EXPECT_EQ(rewritten.size(), 8u);
    // The setting is on by default, so the one click turned it off, and closing kept that.
    EXPECT_EQ(rewritten["auto_download"], false);

    // The next start reads the new file and keeps nothing more.
    window.reopen();
    EXPECT_EQ(backups().size(), 1u);
    EXPECT_FALSE(window.chat_contains("could not be read"));
}

// Lets the window's own timer pump its queue until `done` holds, feeding it one "log" event at
// a time, each posted once the one before was handled. The number handled says how many pump
// runs went by meanwhile; none when `done` did not come to hold within 30 seconds.
std::optional<int> pump_runs_until(WindowUnderTest& window, const std::function<bool()>& done) {
    // At most one of these events waits in the queue at a time, so two handled events cannot come
    // from the same pump run.
    int handled = 0;
    // The full stop keeps "Pump run 1." from being found inside "Pump run 10.".
    const auto line = [](int n) { return "Pump run " + std::to_string(n) + "."; };
    window.app->event_sink()("log", {{"text", line(1)}});
    const bool held = run_until(
        [&] {
            if (window.chat_contains(line(handled + 1))) {
                ++handled;
                window.app->event_sink()("log", {{"text", line(handled + 1)}});
            }
            return done();
        },
        std::chrono::seconds(30));
    // Zero is a proper result, when `done` held before any event was handled; running out of time
    // is told apart from it by the empty optional.
    return held ? std::optional<int>(handled) : std::nullopt;
}

// The keyring takes calls but does not answer. Sealing must therefore wait away from the window's
// thread, then fall back to the key file, so that the contact is kept.
TEST_F(AppContacts, ASilentKeyringNeitherStopsThePumpNorLosesTheContact) {
    SilentSecretService keyring;
    if (!keyring.failure().empty()) {
        GTEST_SKIP() << "no stand-in Secret Service: " << keyring.failure();
    }
    // Takes away the fixture's choice of the key file for this test, so that the keyring is tried
    // first.
    ScopedEnv backend("VELORIN_SECRET_BACKEND", std::nullopt);
    WindowUnderTest window;
    VelorinApp& app = *window.app;
    app.shared().set_pending_contact_invite(
        parse_invite(create_relay_invite(generate_pair_code(), "https://relay.test", "token-1")));
    // Goes in without deliver(), which would drain the queue by hand. Here the window's own timer
    // has to do it, as that is what might stand still.
    app.event_sink()("ready", {{"text", "Securely paired."}});

    const std::optional<int> runs = pump_runs_until(
        window, [&] { return widget<QTreeWidget>(app, "contactTree")->topLevelItemCount() == 1; });
    ASSERT_TRUE(runs);
    // The first log event may be handled in the same run as "ready"; the second is posted after
    // that, so it needs a further run.
    EXPECT_GE(*runs, 2) << "the pump stood still while the keyring was asked";
    // Without this the test would also pass if the keyring had been skipped and nothing had ever
    // been waited for.
    EXPECT_GT(keyring.calls(), 0) << "the keyring was never asked";

    const auto saved = saved_contacts(window);
    ASSERT_EQ(saved.size(), 1u);
    // The prefix shows which protection was used in the end, and opening the secret below shows
    // that it works.
    EXPECT_TRUE(saved[0]["secret"].get<std::string>().starts_with("keyfile:"));
    EXPECT_EQ(invite_from_contact(saved[0]).relay_token, "token-1");
    EXPECT_FALSE(window.chat_contains("Could not save the contact"));
}

TEST_F(AppContacts, ConnectingAKeyringContactWhileTheKeyringIsSilentKeepsThePumpRunning) {
    // Held in an optional so that the service can be ended in the middle of the test.
    std::optional<SilentSecretService> keyring(std::in_place);
    if (!keyring->failure().empty()) {
        GTEST_SKIP() << "no stand-in Secret Service: " << keyring->failure();
    }
    nlohmann::json sealed = contact("Kim", unix_now());
    // "keyfile:" has 8 characters, so substr(8) leaves the bare sealed part. With the other prefix
    // the record is taken to the keyring, although the chosen backend is still the key file.
    sealed["secret"] = "keyring:" + sealed["secret"].get<std::string>().substr(8);
    WindowUnderTest window(settings_with({sealed}));
    VelorinApp& app = *window.app;
    select_contact(app, sealed["id"].get<std::string>());
    widget<QPushButton>(app, "contactConnectButton")->click();
    // Set by the click itself, before the keyring has been reached.
    EXPECT_EQ(sidebar(app).status(), QStringLiteral("Refreshing contact..."));
    EXPECT_TRUE(window.dialogs->shown.empty());

    // While the worker waits on the keyring, the pump goes on.
    const std::optional<int> runs = pump_runs_until(window, [&] { return keyring->calls() > 0; });
    ASSERT_TRUE(runs);
    EXPECT_TRUE(pump_runs_until(window, [] { return true; }));
    // The attempt is still under way: the worker has neither given up nor reported anything while
    // the keyring stays silent.
    EXPECT_TRUE(app.shared().connecting.load());

    keyring.reset();  // the keyring goes away: the wait ends and the contact cannot be opened
    // The box can only come once the wait has ended, so it also shows that the worker was
    // released.
    ASSERT_TRUE(run_until([&] { return !window.dialogs->shown.empty(); }));
    EXPECT_EQ(last_box(window).title, QStringLiteral("Saved contact"));
    EXPECT_EQ(last_box(window).text, QStringLiteral("Saved contact could not be decrypted."));
    // Waits for the worker to finish, so it is not still busy with this window when the test ends.
    EXPECT_TRUE(run_until([&] { return !app.shared().connecting.load(); }));
}

// Needs no fixture: PairedWindows sets up the private folders itself, before it makes the windows.
TEST(AppContactsEndToEnd, ReopenedWindowsMeetAgainThroughTheSavedContact) {
    PairedWindows windows;
    // The ASSERTs inside the helper return from the helper only; this wrapper ends the test too
    // when pairing failed.
    ASSERT_NO_FATAL_FAILURE(windows.pair_with_invite());
    WindowUnderTest& alice = windows.alice;
    WindowUnderTest& bob = windows.bob;
    // The contact's id is the session id from the invite, so one value finds the row in both
    // windows.
    const std::string session_id =
        parse_invite(widget<QLineEdit>(*alice.app, "codeEntry")->text().toStdString())
            .pair_code.session_id;
    // The contact is saved in the background and named later. Reopening before both names are in
    // place could lose what the second half relies on.
    ASSERT_TRUE(run_until([&] {
        return table(*alice.app).size() == 1 && table(*alice.app)[0][1] == "Bob" &&
               table(*bob.app).size() == 1 && table(*bob.app)[0][1] == "Alice";
    }));
    EXPECT_EQ(table(*bob.app)[0][0], session_id);
    const QString first_fingerprint = widget<QLabel>(*bob.app, "fingerprintLabel")->text();

    // The new window starts from the settings file the closed one left, so the contact must come
    // from there.
    alice.reopen();
    bob.reopen();
    // What the closed sessions left in the mailbox is older than the stale-message grace by the
    // time the new sessions start.
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    for (WindowUnderTest* window : {&alice, &bob}) {
        // The short timings and the entries are set on a window, so a reopened one needs them
        // again.
        windows.configure(*window);
        ASSERT_EQ(table(*window->app).size(), 1u);
        // The entry is empty after the restart, so the meeting below cannot be owed to the old
        // invite.
        EXPECT_EQ(widget<QLineEdit>(*window->app, "codeEntry")->text(), QString());
        select_contact(*window->app, session_id);
        widget<QPushButton>(*window->app, "contactConnectButton")->click();
        EXPECT_EQ(sidebar(*window->app).status(), QStringLiteral("Refreshing contact..."));
    }
    ASSERT_TRUE(windows.wait_until_paired()) << alice.chat_text() << "\n---\n" << bob.chat_text();
    EXPECT_TRUE(alice.chat_contains("Refreshing saved contact."));
    // Same contact, new session: the fingerprint must change from the first meeting and still
    // agree between the two windows.
    EXPECT_NE(widget<QLabel>(*bob.app, "fingerprintLabel")->text(), first_fingerprint);
    EXPECT_EQ(widget<QLabel>(*bob.app, "fingerprintLabel")->text(),
              widget<QLabel>(*alice.app, "fingerprintLabel")->text());
    // The meeting updated the existing record: the id is unchanged and its time is fresh again.
    EXPECT_EQ(table(*alice.app)[0][0], session_id);
    EXPECT_EQ(table(*alice.app)[0][2], "Now");
}

}  // namespace
}  // namespace velorin::testing
