#include <thread>

#include <QLineEdit>

#include "client_gui/logic/defaults.hpp"
#include "client_gui/logic/user_text.hpp"
#include "client_gui/window/velorin_app.hpp"
#include "velorin/common/lenient_json.hpp"
#include "velorin/contacts/invite_creation.hpp"
#include "velorin/crypto/crypto.hpp"

namespace velorin {
namespace {

std::string _trimmed_or(const QLineEdit* entry, const char* fallback) {
    const std::string text = entry->text().toStdString();
    const std::string trimmed(trim_unicode_blanks(text));
    return trimmed.empty() ? std::string(fallback) : trimmed;
}

}  // namespace

void VelorinApp::_create_code() {
    const PairCode code = generate_pair_code();
    const std::string api_url = _trimmed_or(api_url_entry, DEFAULT_API);
    const std::string relay_url = _trimmed_or(relay_url_entry, DEFAULT_RELAY);
    _remember_settings();
    _set_status(QStringLiteral("Creating invite..."));
    std::thread([code, api_url, relay_url, sink = event_sink()] {
        create_invite_worker(code, api_url, relay_url, sink);
    }).detach();
}

void VelorinApp::_copy_code() {
    const std::string text = code_entry->text().toStdString();
    const std::string trimmed(trim_unicode_blanks(text));
    if (trimmed.empty()) {
        return;
    }
    dialogs->set_clipboard(QString::fromStdString(trimmed));
}

void VelorinApp::_register_invite_handlers() {
    _on_event("invite_created", [this](const nlohmann::json& payload, const std::string&) {
        code_entry->setText(QString::fromStdString(member_text(payload, "code")));
        code_entry->setCursorPosition(0);
        const std::string relay_url = member_text(payload, "relay_url");
        if (!relay_url.empty()) {
            relay_url_entry->setText(QString::fromStdString(relay_url));
        }
        _copy_code();
        _set_status(QStringLiteral("Invite ready"));
        _append_system(
            "Invite created and copied to the clipboard. Send it to your peer, then both press "
            "Connect.");
    });
}

}  // namespace velorin
