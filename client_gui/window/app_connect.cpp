// SPDX-License-Identifier: Apache-2.0
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "client_gui/logic/defaults.hpp"
#include "client_gui/logic/relay_setup.hpp"
#include "client_gui/window/chat_log_panel.hpp"
#include "client_gui/window/composer_panel.hpp"
#include "client_gui/window/contacts_panel.hpp"
#include "client_gui/window/invite_panel.hpp"
#include "client_gui/window/settings_panel.hpp"
#include "client_gui/window/sidebar_panel.hpp"
#include "client_gui/window/velorin_app.hpp"
#include "velorin/common/errors.hpp"
#include "velorin/common/lenient_json.hpp"
#include "velorin/connect.hpp"

namespace velorin {
namespace {

std::string _first_non_empty(const std::string& first, const std::string& field,
                             const char* fallback) {
    return first.empty() ? configured_url(field, fallback) : first;
}

// Opens the saved contact's secrets into the request (they may wait on the system keyring, so
// only ever on the worker) and makes its invite the pending one. False, with the event
// "contact_unreadable" queued, when they cannot be opened.
bool _open_sealed_contact(const nlohmann::json& contact, ConnectRequest& request,
                          AppShared& shared) {
    try {
        request.invite = invite_from_contact(contact);
    } catch (const std::exception& error) {
        shared.events.push("contact_unreadable", {{"text", error.what()}});
        return false;
    }
    shared.set_pending_contact_invite(request.invite);
    return true;
}

}  // namespace

void VelorinApp::_connect() {
    if (shared_->session()) {
        dialogs_->info(this, QStringLiteral("Already connected"),
                       QStringLiteral("Restart the app to connect to a different invite."));
        return;
    }
    PairInvite invite;
    try {
        invite = parse_invite(sidebar_->invite().code());
    } catch (const InputError& error) {
        dialogs_->error(this, QStringLiteral("Pairing invite"),
                        QString::fromStdString(error.what()));
        return;
    }
    _connect_invite(invite, "invite");
}

void VelorinApp::_connect_invite(const PairInvite& parsed_invite, const std::string& source,
                                 const std::string& contact_id,
                                 std::optional<nlohmann::json> sealed_contact) {
    // A second worker would start a second session; one attempt at a time keeps the slot's
    // single write.
    if (shared_->connecting.load()) {
        dialogs_->info(this, QStringLiteral("Connecting"),
                       QStringLiteral("A connection attempt is already in progress."));
        return;
    }
    SettingsPanel& settings = sidebar_->settings();
    ConnectRequest request;
    request.invite = parsed_invite;
    request.relay_url =
        _first_non_empty(parsed_invite.relay_url, settings.relay_url(), DEFAULT_RELAY);
    request.api_url = _first_non_empty(parsed_invite.api_url, settings.api_url(), DEFAULT_API);
    // A bare pairing code (or a contact saved from one) goes to the configured relay.
    if (!_relay_set_up_or_ask(request.relay_url)) {
        return;
    }
    request.relay_key = settings.relay_key();
    request.saved_contact = source == "contact";
    request.display_name = settings.display_name();
    request.timings = session_timings_;
    request.timings.allow_direct = session_timings_.allow_direct && settings.allow_direct();

    if (!parsed_invite.relay_url.empty()) {
        settings.set_relay_url(parsed_invite.relay_url);
    }
    if (!parsed_invite.api_url.empty()) {
        settings.set_api_url(parsed_invite.api_url);
    }
    // A sealed contact's invite is known once the worker has opened it.
    shared_->set_pending_contact_invite(sealed_contact ? std::nullopt
                                                       : std::optional<PairInvite>(parsed_invite));
    sidebar_->contacts().set_pending_contact_id(contact_id);
    remember_settings();

    const bool from_contact = source == "contact";
    sidebar_->set_status(from_contact ? QStringLiteral("Refreshing contact...")
                                      : QStringLiteral("Connecting..."));
    chat_log_->append_system(from_contact ? "Refreshing saved contact." : "Connecting to relay.");

    shared_->connecting.store(true);
    try {
        std::thread([request = std::move(request), sealed_contact = std::move(sealed_contact),
                     shared = shared_]() mutable {
            if (sealed_contact && !_open_sealed_contact(*sealed_contact, request, *shared)) {
                shared->connecting.store(false);
                return;
            }
            ConnectHandoff handoff;
            handoff.renewed = [shared](const PairInvite& renewed) {
                shared->set_pending_contact_invite(renewed);
            };
            handoff.started = [shared](const std::shared_ptr<SecureSession>& started) {
                shared->publish_session(started);
            };
            connect_to_peer(request, AppShared::sink_of(shared), handoff);
            shared->connecting.store(false);
        }).detach();
    } catch (...) {
        shared_->connecting.store(false);
        throw;
    }
}

void VelorinApp::_register_connect_handlers() {
    on_event("connected", [this](const nlohmann::json&, const std::string&) {
        // The poll thread runs before the connecting worker says "connected", so the peer's
        // hello may already have paired the session: its "ready" then decides the status.
        const std::shared_ptr<SecureSession> active = shared_->session();
        if (!active || !active->is_ready()) {
            sidebar_->set_status(QStringLiteral("Waiting for peer"));
        }
    });
    on_event("contact_unreadable", [this](const nlohmann::json&, const std::string& text) {
        sidebar_->set_status(QStringLiteral("Offline"));
        dialogs_->error(this, QStringLiteral("Saved contact"), QString::fromStdString(text));
    });
    on_event("ready", [this](const nlohmann::json& payload, const std::string& text) {
        // Paired: what comes next is typing. A repeated "ready" leaves the keyboard where it is.
        if (!connected_) {
            composer_->focus_message_input();
        }
        _set_connected(true);
        sidebar_->set_status(QStringLiteral("Encrypted session active"));
        chat_log_->set_fingerprint(member_text(payload, "fingerprint"));
        sidebar_->contacts().save_active_contact("");
        chat_log_->append_system(text);
    });
}

}  // namespace velorin
