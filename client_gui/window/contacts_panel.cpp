// SPDX-License-Identifier: Apache-2.0
#include "client_gui/window/contacts_panel.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include <QFrame>
#include <QGridLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>

#include "client_gui/logic/formatting.hpp"
#include "client_gui/logic/user_text.hpp"
#include "client_gui/window/keyboard.hpp"
#include "client_gui/window/look.hpp"
#include "client_gui/window/palette.hpp"
#include "client_gui/window/panel_host.hpp"
#include "velorin/common/lenient_json.hpp"
#include "velorin/contacts/invite.hpp"

namespace velorin {
namespace {

// Shows the stored contacts as a table and runs Connect, Rename and Forget on the selected row,
// which is traced to its contact by the ID kept in the row rather than by its position. Rename,
// Forget and a newly sealed record follow one path: change the list, save the settings, refill the
// table. Saving the current connection takes longer, since a detached worker builds the record and
// posts it back as an event, which take_sealed() merges into the list. Requests are numbered, so
// that an answer overtaken by a later one or by a forget is dropped.
std::int64_t _unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

using namespace detail;

ContactsPanel::ContactsPanel(PanelHost& host, QWidget* parent) : QWidget(parent), host_(host) {
    setObjectName(QStringLiteral("contactsPanel"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);

    grid->addLayout(sidebar_heading(this, QStringLiteral("Saved contacts")), 0, 0);
    box_ = painted_frame(this, "contactBox", PANEL, BORDER);
    auto* box_layout = new QGridLayout(box_);
    box_layout->setContentsMargins(1, 1, 1, 1);
    box_layout->setColumnStretch(0, 1);
    tree_ = flat_table(box_, {QStringLiteral("Name"), QStringLiteral("Last")}, 3);
    tree_->setObjectName(QStringLiteral("contactTree"));
    tree_->setAccessibleName(QStringLiteral("Saved contacts"));
    // The table is inset by one pixel in its frame, so the focus ring goes around the frame while
    // the keyboard focus itself stays on the table.
    set_focus_ring_target(tree_, box_);
    tree_->header()->setMinimumSectionSize(70);
    // The name takes whatever width is left; the time column keeps its 82 pixels however wide the
    // sidebar is.
    tree_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    tree_->header()->setSectionResizeMode(1, QHeaderView::Fixed);
    tree_->header()->resizeSection(0, 160);
    tree_->header()->resizeSection(1, 82);
    box_layout->addWidget(tree_, 0, 0);
    grid->addWidget(box_, 1, 0);
    auto* buttons = new QGridLayout;
    buttons->setSpacing(0);
    buttons->setContentsMargins(0, 8, 0, 0);
    connect_button_ = flat_button(this, QStringLiteral("Connect"), PANEL_ALT);
    connect_button_->setObjectName(QStringLiteral("contactConnectButton"));
    rename_button_ = flat_button(this, QStringLiteral("Rename"), PANEL_ALT);
    rename_button_->setObjectName(QStringLiteral("renameContactButton"));
    forget_button_ = flat_button(this, QStringLiteral("Forget"), PANEL_ALT);
    forget_button_->setObjectName(QStringLiteral("forgetContactButton"));
    connect_button_->setAccessibleName(QStringLiteral("Connect to saved contact"));
    rename_button_->setAccessibleName(QStringLiteral("Rename saved contact"));
    forget_button_->setAccessibleName(QStringLiteral("Forget saved contact"));
    // Neighbouring buttons each give 4 to the gap between them, 8 in all, and the outer sides get
    // 0 so that the row lines up with the table above.
    buttons->addLayout(padded(connect_button_, 0, 0, 4, 0), 0, 0);
    buttons->addLayout(padded(rename_button_, 4, 0, 4, 0), 0, 1);
    buttons->addLayout(padded(forget_button_, 4, 0, 0, 0), 0, 2);
    for (int column = 0; column < 3; ++column) {
        buttons->setColumnStretch(column, 1);
    }
    grid->addLayout(buttons, 2, 0);
    style_table(tree_);

    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        host_.run_command([&] { _connect_from_event(item); });
    });
    connect(connect_button_, &QPushButton::clicked, this,
            [this] { host_.run_command([this] { _connect_selected(); }); });
    // Return or Enter without a modifier connects like the button. The filter consumes the key, so
    // the table does not act on it as well.
    on_return_in(tree_, [this] { host_.run_command([this] { _connect_selected(); }); });
    connect(rename_button_, &QPushButton::clicked, this,
            [this] { host_.run_command([this] { _rename_selected(); }); });
    connect(forget_button_, &QPushButton::clicked, this,
            [this] { host_.run_command([this] { _forget_selected(); }); });
}

// Reads the ID that refresh_table() stored in column 0 of the row. Empty means that nothing is
// selected, which cannot be mistaken for a contact because rows without an ID are not listed.
std::string ContactsPanel::selected_contact_id() const {
    const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
    if (selected.isEmpty()) {
        return {};
    }
    return selected.front()->data(0, Qt::UserRole).toString().toStdString();
}

void ContactsPanel::refresh_table() {
    // Has to be read before clear(), which deletes the rows and the selection with them.
    const std::string selected = selected_contact_id();
    tree_->clear();
    QTreeWidgetItem* reselect = nullptr;
    for (const nlohmann::json& contact : contacts_) {
        const std::string id = member_text(contact, "id");
        // A record without an ID could not be found again by Connect, Rename or Forget, so it gets
        // no row, though it stays in the list.
        if (id.empty()) {
            continue;
        }
        // A contact without a stored time hands a null value to the formatter, so the row is still
        // listed.
        const nlohmann::json* last = json_member(contact, "last_connected_at");
        auto* row =
            new QTreeWidgetItem({QString::fromStdString(member_text_or(contact, "name", "Peer")),
                                 QString::fromStdString(format_contact_time(
                                     last != nullptr ? *last : nlohmann::json()))});
        row->setData(0, Qt::UserRole, QString::fromStdString(id));
        tree_->addTopLevelItem(row);
        // A hand-edited file may repeat an ID; the first row of it is the one kept selected.
        if (id == selected && reselect == nullptr) {
            reselect = row;
        }
    }
    // If the selected contact has gone from the list, nothing is selected and the next action asks
    // for a selection.
    if (reselect != nullptr) {
        tree_->setCurrentItem(reselect);
        reselect->setSelected(true);
    }
}

// Makes the double-clicked row the selected one first, because _connect_selected() takes its
// contact from the selection and not from an argument.
void ContactsPanel::_connect_from_event(QTreeWidgetItem* item) {
    if (item == nullptr) {
        return;
    }
    tree_->setCurrentItem(item);
    item->setSelected(true);
    _connect_selected();
}

void ContactsPanel::_connect_selected() {
    const std::string id = selected_contact_id();
    // A running session is handled before an empty selection, so with a session up the user is
    // told about that session even if no row is selected. The shared pointer keeps the session
    // alive while its state is read.
    if (const std::shared_ptr<SecureSession> running = host_.shared().session()) {
        // The contact of this very session: it already waits for that peer, and takes one that
        // left or went silent back as soon as its window connects. Nothing to restart.
        if (!id.empty() && id == pending_contact_id_) {
            host_.write_line(_already_with(*running, id));
            return;
        }
        host_.dialogs().info(window(), QStringLiteral("Already connected"),
                             QStringLiteral("Restart the app to connect to a different contact."));
        return;
    }
    if (id.empty()) {
        host_.dialogs().info(window(), QStringLiteral("Saved contacts"),
                             QStringLiteral("Select a saved contact first."));
        return;
    }
    // The table can lag behind the list, since replace_contacts() does not redraw it. A row whose
    // contact is gone ends here, and the refill below removes it.
    const std::optional<nlohmann::json> contact = find_contact(contacts_, id);
    if (!contact) {
        host_.dialogs().info(window(), QStringLiteral("Saved contacts"),
                             QStringLiteral("That saved contact could not be found."));
        refresh_table();
        return;
    }
    // The secrets are opened by the connecting worker: they may wait on the system keyring.
    PairInvite urls;
    // Just the two addresses are filled in here; the rest of the invite keeps its defaults, and
    // the whole record goes along for the worker to take the secrets from.
    urls.relay_url = trim_unicode_blanks(member_text(*contact, "relay_url"));
    urls.api_url = trim_unicode_blanks(member_text(*contact, "api_url"));
    host_.connect_contact(urls, id, *contact);
}

// Picks the line from two facts in order: a session that is not ready is still waiting for its
// peer, and a ready one may have a peer that left or went offline. Any other peer state counts as
// connected. The stored name comes first, then the name the host knows for the peer.
std::string ContactsPanel::_already_with(const SecureSession& running,
                                         const std::string& contact_id) const {
    const std::optional<nlohmann::json> contact = find_contact(contacts_, contact_id);
    const std::string name =
        contact ? member_text_or(*contact, "name", host_.peer_name()) : host_.peer_name();
    if (!running.is_ready()) {
        return "Already waiting for " + name + " on this session.";
    }
    const PeerState peer = running.peer_state();
    if (peer == PeerState::left || peer == PeerState::offline) {
        return "Already waiting for " + name + " to come back: " + name +
               "'s window joins this session when it connects.";
    }
    return "Already connected to " + name + ".";
}

void ContactsPanel::_rename_selected() {
    const std::string id = selected_contact_id();
    if (id.empty()) {
        host_.dialogs().info(window(), QStringLiteral("Rename contact"),
                             QStringLiteral("Select a saved contact first."));
        return;
    }
    const std::optional<nlohmann::json> contact = find_contact(contacts_, id);
    if (!contact) {
        refresh_table();
        return;
    }
    // The prompt starts from the stored name. No value means that it was cancelled, and then
    // neither the list nor the settings are touched.
    const std::optional<QString> name = host_.dialogs().prompt_text(
        window(), QStringLiteral("Rename contact"), QStringLiteral("Contact name:"),
        QString::fromStdString(member_text(*contact, "name")));
    if (!name) {
        return;
    }
    // Applied by ID to the list as it stands after the dialog; the copy found earlier served just
    // to fill the prompt.
    contacts_ = rename_contact(contacts_, id, name->toStdString());
    host_.remember_settings();
    refresh_table();
}

void ContactsPanel::_forget_selected() {
    const std::string id = selected_contact_id();
    if (id.empty()) {
        host_.dialogs().info(window(), QStringLiteral("Forget contact"),
                             QStringLiteral("Select a saved contact first."));
        return;
    }
    const std::optional<nlohmann::json> contact = find_contact(contacts_, id);
    // The name is for the question alone. A contact no longer in the list is asked about as "this
    // contact", and the removal then goes by ID.
    const std::string name =
        contact ? member_text_or(*contact, "name", "this contact") : "this contact";
    if (!host_.dialogs().ask_yes_no(
            window(), QStringLiteral("Forget contact"),
            QStringLiteral("Forget %1? You will need a new invite to reconnect later.")
                .arg(QString::fromStdString(name)))) {
        return;
    }
    // The removal and the mark below both come before the save, so the settings are written from a
    // list without the contact. With 3 saves started and 1 answered, the mark moves from 1 to 3
    // and answers 2 and 3 are refused.
    contacts_ = remove_contact(contacts_, id);
    seals_done_ = seals_started_;  // a save still sealing must not bring it back
    host_.remember_settings();
    refresh_table();
}

void ContactsPanel::save_active_contact(const std::string& name) {
    // Without a pending invite there is nothing to build a contact from, so the call does nothing.
    const std::optional<PairInvite> invite = host_.shared().pending_contact_invite();
    if (!invite) {
        return;
    }
    // A connection made from a saved contact keeps that contact's ID, so it updates the same
    // record; a new one goes under the session ID of its invite.
    const std::string contact_id =
        pending_contact_id_.empty() ? invite->pair_code.session_id : pending_contact_id_;
    const std::optional<nlohmann::json> existing = find_contact(contacts_, contact_id);
    // The first name that is not empty wins: the trimmed argument, the stored name, then the
    // peer's name. Saving again with a blank name therefore keeps an earlier rename.
    std::string chosen(trim_unicode_blanks(name));
    if (chosen.empty() && existing) {
        chosen = member_text(*existing, "name");
    }
    if (chosen.empty()) {
        chosen = host_.peer_name();
    }
    // Starting from the stored record hands its other members to the sealing step too; a new
    // contact starts with its ID alone.
    nlohmann::json base = existing ? *existing : nlohmann::json{{"id", contact_id}};
    // Set before the worker answers, so a second save meanwhile uses the same ID. It also has to
    // precede the move of the base record into the thread.
    pending_contact_id_ = member_text(base, "id");
    // Sealing may wait on the system keyring, which can prompt or hang: it runs on a worker of
    // its own, and the sealed record comes back through the event queue.
    const std::uint64_t request = ++seals_started_;
    // The thread is detached and may outlive this panel, so it owns copies of all it uses and does
    // not capture the panel. The time is taken here, when the save is asked for, not when the
    // sealing ends.
    std::thread([invite = *invite, chosen, base = std::move(base), now = _unix_now(), request,
                 sink = host_.event_sink()] {
        // An exception leaving the thread function would end the whole program, so a failure
        // travels back as an event with the same request number.
        try {
            sink("contact_sealed", {{"request", request},
                                    {"contact", contact_from_invite(invite, chosen, base, now)}});
        } catch (const std::exception& error) {
            sink("contact_seal_failed", {{"request", request}, {"text", error.what()}});
        }
    }).detach();
}

// Accepts a request number above the last one taken and refuses the rest. If saves 1 and 2 are
// under way and 2 answers first, the mark becomes 2 and the late 1 is refused; if 1 answers first,
// both are taken in turn. Failures pass through here as well, so a failed save 2 also shuts out a
// late 1.
bool ContactsPanel::_take_seal(const nlohmann::json& payload) {
    const std::optional<std::int64_t> request = optional_int(json_member(payload, "request"));
    // A later save of the same connection, or a forget, has overtaken this one.
    if (!request || static_cast<std::uint64_t>(*request) <= seals_done_) {
        return false;
    }
    seals_done_ = static_cast<std::uint64_t>(*request);
    return true;
}

void ContactsPanel::take_sealed(const nlohmann::json& payload) {
    const nlohmann::json* record = json_member(payload, "contact");
    // The record is checked first, because _take_seal() marks the request as answered and a
    // payload without a record should not use it up.
    if (record == nullptr || !_take_seal(payload)) {
        return;
    }
    contacts_ = upsert_contact(contacts_, *record);
    // A failed write is reported and goes no further, so the table is still refilled and shows the
    // contact, which stays in the list for this run.
    try {
        host_.remember_settings();
    } catch (const std::exception& error) {
        host_.write_line(std::string("Could not save the contact: ") + error.what(), "error");
    }
    refresh_table();
}

void ContactsPanel::take_seal_failure(const nlohmann::json& payload, const std::string& text) {
    // A failure that a later answer or a forget has overtaken is dropped without a line in the
    // log.
    if (_take_seal(payload)) {
        // The connection itself goes on; only remembering it failed.
        host_.write_line("Could not save the contact: " + text, "error");
    }
}

}  // namespace velorin
