// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>

#include <QWidget>
#include <nlohmann/json.hpp>

#include "velorin/contacts/contacts.hpp"

class QFrame;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace velorin {

class PanelHost;
class SecureSession;

// The saved contacts of the sidebar: the table (name and last connection, rows keyed by contact
// ID) with Connect, Rename and Forget, and saving the contact of the current connection.
class ContactsPanel : public QWidget {
    Q_OBJECT

  public:
    ContactsPanel(PanelHost& host, QWidget* parent);

    const ContactList& contacts() const { return contacts_; }
    // Replaces the list; the table shows it from the next refresh_table().
    void replace_contacts(ContactList contacts) { contacts_ = std::move(contacts); }
    // Refills the table from the list, keeping the selected contact selected.
    void refresh_table();
    std::string selected_contact_id() const;

    // The ID the current connection is saved under; empty: its session ID.
    const std::string& pending_contact_id() const { return pending_contact_id_; }
    void set_pending_contact_id(std::string contact_id) {
        pending_contact_id_ = std::move(contact_id);
    }

    // Stores the pending invite as a contact named `name` (blank: the stored or the peer's
    // name). Its secrets are sealed on a worker; the record is listed and saved when the event
    // "contact_sealed" brings it back (take_sealed), and a failure ("contact_seal_failed") is
    // reported in the chat log (take_seal_failure).
    void save_active_contact(const std::string& name = "");
    void take_sealed(const nlohmann::json& payload);
    void take_seal_failure(const nlohmann::json& payload, const std::string& text);

  private:
    void _connect_from_event(QTreeWidgetItem* item);
    void _connect_selected();
    // The line for Connect on the contact of the running session.
    std::string _already_with(const SecureSession& running, const std::string& contact_id) const;
    void _rename_selected();
    void _forget_selected();
    // Whether a sealed contact's answer is the newest one still wanted; marks it taken.
    bool _take_seal(const nlohmann::json& payload);

    PanelHost& host_;
    QFrame* box_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    QPushButton* connect_button_ = nullptr;
    QPushButton* rename_button_ = nullptr;
    QPushButton* forget_button_ = nullptr;
    ContactList contacts_;
    std::string pending_contact_id_;
    std::uint64_t seals_started_ = 0;
    std::uint64_t seals_done_ = 0;
};

}  // namespace velorin
