#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include <QLabel>
#include <QLineEdit>

#include "client_gui/logic/defaults.hpp"
#include "client_gui/logic/user_text.hpp"
#include "client_gui/window/palette.hpp"
#include "client_gui/window/velorin_app.hpp"
#include "velorin/common/errors.hpp"
#include "velorin/common/lenient_json.hpp"
#include "velorin/connect.hpp"

namespace velorin {
namespace {

std::string _field_text(const QLineEdit* entry) {
    return entry->text().toStdString();
}

std::string _first_non_empty(const std::string& first, const std::string& second,
                             const char* fallback) {
    if (!first.empty()) {
        return first;
    }
    return second.empty() ? std::string(fallback) : second;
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
    if (session()) {
        dialogs->info(this, QStringLiteral("Already connected"),
                      QStringLiteral("Restart the app to connect to a different invite."));
        return;
    }
    PairInvite invite;
    try {
        invite = parse_invite(_field_text(code_entry));
    } catch (const InputError& error) {
        dialogs->error(this, QStringLiteral("Pairing invite"),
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
    if (shared->connecting.load()) {
        dialogs->info(this, QStringLiteral("Connecting"),
                      QStringLiteral("A connection attempt is already in progress."));
        return;
    }
    ConnectRequest request;
    request.invite = parsed_invite;
    request.relay_url = _first_non_empty(
        parsed_invite.relay_url, std::string(trim_unicode_blanks(_field_text(relay_url_entry))),
        DEFAULT_RELAY);
    request.api_url =
        _first_non_empty(parsed_invite.api_url,
                         std::string(trim_unicode_blanks(_field_text(api_url_entry))), DEFAULT_API);
    request.relay_key = _field_text(relay_key_entry);
    request.display_name = _field_text(display_name_entry);
    request.timings = session_timings_;

    if (!parsed_invite.relay_url.empty()) {
        relay_url_entry->setText(QString::fromStdString(parsed_invite.relay_url));
    }
    if (!parsed_invite.api_url.empty()) {
        api_url_entry->setText(QString::fromStdString(parsed_invite.api_url));
    }
    // A sealed contact's invite is known once the worker has opened it.
    shared->set_pending_contact_invite(sealed_contact ? std::nullopt
                                                      : std::optional<PairInvite>(parsed_invite));
    pending_contact_id = contact_id;
    _remember_settings();

    const bool from_contact = source == "contact";
    _set_status(from_contact ? QStringLiteral("Refreshing contact...")
                             : QStringLiteral("Connecting..."));
    _append_system(from_contact ? "Refreshing saved contact." : "Connecting to relay.");

    shared->connecting.store(true);
    try {
        std::thread([request = std::move(request), sealed_contact = std::move(sealed_contact),
                     shared = shared]() mutable {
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
        shared->connecting.store(false);
        throw;
    }
}

void VelorinApp::_register_connect_handlers() {
    _on_event("connected", [this](const nlohmann::json&, const std::string&) {
        // The poll thread runs before the connecting worker says "connected", so the peer's
        // hello may already have paired the session: its "ready" then decides the status.
        const std::shared_ptr<SecureSession> active = session();
        if (!active || !active->is_ready()) {
            _set_status(QStringLiteral("Waiting for peer"));
        }
    });
    _on_event("contact_unreadable", [this](const nlohmann::json&, const std::string& text) {
        _set_status(QStringLiteral("Offline"));
        dialogs->error(this, QStringLiteral("Saved contact"), QString::fromStdString(text));
    });
    _on_event("ready", [this](const nlohmann::json& payload, const std::string& text) {
        _set_connected(true);
        _set_status(QStringLiteral("Encrypted session active"));
        fingerprint_label->setText(QStringLiteral("Session fingerprint: ") +
                                   QString::fromStdString(member_text(payload, "fingerprint")));
        if (save_active_contact_hook) {
            save_active_contact_hook("");
        }
        _append_system(text);
    });
}

}  // namespace velorin
