#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include <QPushButton>
#include <QTreeWidget>

#include "client_gui/logic/formatting.hpp"
#include "client_gui/logic/user_text.hpp"
#include "client_gui/window/velorin_app.hpp"
#include "velorin/common/lenient_json.hpp"

namespace velorin {
namespace {

QString _q(const std::string& text) {
    return QString::fromStdString(text);
}

std::int64_t _unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void VelorinApp::_setup_contacts_panel() {
    connect(contact_tree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        _run_command([&] { _connect_contact_from_event(item); });
    });
    connect(contact_connect_button, &QPushButton::clicked, this,
            [this] { _run_command([this] { _connect_selected_contact(); }); });
    connect(rename_contact_button, &QPushButton::clicked, this,
            [this] { _run_command([this] { _rename_selected_contact(); }); });
    connect(forget_contact_button, &QPushButton::clicked, this,
            [this] { _run_command([this] { _forget_selected_contact(); }); });
    save_active_contact_hook = [this](const std::string& name) { _save_active_contact(name); };
    _register_contact_handlers();
    _refresh_contacts_view();
}

std::string VelorinApp::_selected_contact_id() const {
    const QList<QTreeWidgetItem*> selected = contact_tree->selectedItems();
    if (selected.isEmpty()) {
        return {};
    }
    return selected.front()->data(0, Qt::UserRole).toString().toStdString();
}

void VelorinApp::_refresh_contacts_view() {
    if (contact_tree == nullptr) {
        return;
    }
    const std::string selected = _selected_contact_id();
    contact_tree->clear();
    QTreeWidgetItem* reselect = nullptr;
    for (const nlohmann::json& contact : contacts) {
        const std::string id = member_text(contact, "id");
        if (id.empty()) {
            continue;
        }
        const nlohmann::json* last = json_member(contact, "last_connected_at");
        auto* row = new QTreeWidgetItem(
            {_q(member_text_or(contact, "name", "Peer")),
             _q(format_contact_time(last != nullptr ? *last : nlohmann::json()))});
        row->setData(0, Qt::UserRole, _q(id));
        contact_tree->addTopLevelItem(row);
        // A hand-edited file may repeat an ID; the first row of it is the one kept selected.
        if (id == selected && reselect == nullptr) {
            reselect = row;
        }
    }
    if (reselect != nullptr) {
        contact_tree->setCurrentItem(reselect);
        reselect->setSelected(true);
    }
}

void VelorinApp::_connect_contact_from_event(QTreeWidgetItem* item) {
    if (item == nullptr) {
        return;
    }
    contact_tree->setCurrentItem(item);
    item->setSelected(true);
    _connect_selected_contact();
}

void VelorinApp::_connect_selected_contact() {
    if (session()) {
        dialogs->info(this, QStringLiteral("Already connected"),
                      QStringLiteral("Restart the app to connect to a different contact."));
        return;
    }
    const std::string id = _selected_contact_id();
    if (id.empty()) {
        dialogs->info(this, QStringLiteral("Saved contacts"),
                      QStringLiteral("Select a saved contact first."));
        return;
    }
    const std::optional<nlohmann::json> contact = find_contact(contacts, id);
    if (!contact) {
        dialogs->info(this, QStringLiteral("Saved contacts"),
                      QStringLiteral("That saved contact could not be found."));
        _refresh_contacts_view();
        return;
    }
    // The secrets are opened by the connecting worker: they may wait on the system keyring.
    PairInvite urls;
    urls.relay_url = trim_unicode_blanks(member_text(*contact, "relay_url"));
    urls.api_url = trim_unicode_blanks(member_text(*contact, "api_url"));
    _connect_invite(urls, "contact", id, *contact);
}

void VelorinApp::_rename_selected_contact() {
    const std::string id = _selected_contact_id();
    if (id.empty()) {
        dialogs->info(this, QStringLiteral("Rename contact"),
                      QStringLiteral("Select a saved contact first."));
        return;
    }
    const std::optional<nlohmann::json> contact = find_contact(contacts, id);
    if (!contact) {
        _refresh_contacts_view();
        return;
    }
    const std::optional<QString> name =
        dialogs->prompt_text(this, QStringLiteral("Rename contact"),
                             QStringLiteral("Contact name:"), _q(member_text(*contact, "name")));
    if (!name) {
        return;
    }
    contacts = rename_contact(contacts, id, name->toStdString());
    _remember_settings();
    _refresh_contacts_view();
}

void VelorinApp::_forget_selected_contact() {
    const std::string id = _selected_contact_id();
    if (id.empty()) {
        dialogs->info(this, QStringLiteral("Forget contact"),
                      QStringLiteral("Select a saved contact first."));
        return;
    }
    const std::optional<nlohmann::json> contact = find_contact(contacts, id);
    const std::string name =
        contact ? member_text_or(*contact, "name", "this contact") : "this contact";
    if (!dialogs->ask_yes_no(
            this, QStringLiteral("Forget contact"),
            QStringLiteral("Forget %1? You will need a new invite to reconnect later.")
                .arg(_q(name)))) {
        return;
    }
    contacts = remove_contact(contacts, id);
    contact_seals_done_ = contact_seals_started_;  // a save still sealing must not bring it back
    _remember_settings();
    _refresh_contacts_view();
}

void VelorinApp::_save_active_contact(const std::string& name) {
    const std::optional<PairInvite> invite = shared->pending_contact_invite();
    if (!invite) {
        return;
    }
    const std::string contact_id =
        pending_contact_id.empty() ? invite->pair_code.session_id : pending_contact_id;
    const std::optional<nlohmann::json> existing = find_contact(contacts, contact_id);
    std::string chosen(trim_unicode_blanks(name));
    if (chosen.empty() && existing) {
        chosen = member_text(*existing, "name");
    }
    if (chosen.empty()) {
        chosen = peer_name;
    }
    nlohmann::json base = existing ? *existing : nlohmann::json{{"id", contact_id}};
    pending_contact_id = member_text(base, "id");
    // Sealing may wait on the system keyring, which can prompt or hang: it runs on a worker of
    // its own, and the sealed record comes back through the event queue.
    const std::uint64_t request = ++contact_seals_started_;
    std::thread([invite = *invite, chosen, base = std::move(base), now = _unix_now(), request,
                 sink = event_sink()] {
        try {
            sink("contact_sealed", {{"request", request},
                                    {"contact", contact_from_invite(invite, chosen, base, now)}});
        } catch (const std::exception& error) {
            sink("contact_seal_failed", {{"request", request}, {"text", error.what()}});
        }
    }).detach();
}

bool VelorinApp::_take_contact_seal(const nlohmann::json& payload) {
    const std::optional<std::int64_t> request = optional_int(json_member(payload, "request"));
    // A later save of the same connection, or a forget, has overtaken this one.
    if (!request || static_cast<std::uint64_t>(*request) <= contact_seals_done_) {
        return false;
    }
    contact_seals_done_ = static_cast<std::uint64_t>(*request);
    return true;
}

void VelorinApp::_register_contact_handlers() {
    _on_event("contact_sealed", [this](const nlohmann::json& payload, const std::string&) {
        const nlohmann::json* record = json_member(payload, "contact");
        if (record == nullptr || !_take_contact_seal(payload)) {
            return;
        }
        contacts = upsert_contact(contacts, *record);
        try {
            _remember_settings();
        } catch (const std::exception& error) {
            _append_system(std::string("Could not save the contact: ") + error.what(), "error");
        }
        _refresh_contacts_view();
    });
    _on_event("contact_seal_failed",
              [this](const nlohmann::json& payload, const std::string& text) {
                  if (_take_contact_seal(payload)) {
                      // The connection itself goes on; only remembering it failed.
                      _append_system("Could not save the contact: " + text, "error");
                  }
              });
}

}  // namespace velorin
