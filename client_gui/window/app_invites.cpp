// SPDX-License-Identifier: Apache-2.0
#include <thread>

#include "client_gui/logic/defaults.hpp"
#include "client_gui/logic/relay_setup.hpp"
#include "client_gui/window/chat_log_panel.hpp"
#include "client_gui/window/invite_panel.hpp"
#include "client_gui/window/settings_panel.hpp"
#include "client_gui/window/sidebar_panel.hpp"
#include "client_gui/window/velorin_app.hpp"
#include "velorin/common/lenient_json.hpp"
#include "velorin/contacts/invite_creation.hpp"
#include "velorin/crypto/crypto.hpp"

namespace velorin {

// Creates a pairing invite on a separate thread and shows it when the invite_created event
// arrives. _create_code checks the API address, generates the code and starts a worker that gets
// an event sink; the handler then updates the invite panel, the relay setting and the clipboard.
void VelorinApp::_create_code() {
    const std::string api_url = configured_url(sidebar_->settings().api_url(), DEFAULT_API);
    const std::string relay_url = configured_url(sidebar_->settings().relay_url(), DEFAULT_RELAY);
    // Invites come from the API service: asking a placeholder would only end in a DNS error.
    if (!_relay_set_up_or_ask(api_url)) {
        return;
    }
    const PairCode code = generate_pair_code();
    remember_settings();
    sidebar_->set_status(QStringLiteral("Creating invite..."));
    // The thread is detached and can outlive this call, so it holds its own copies of the strings
    // and the sink and does not capture this.
    std::thread([code, api_url, relay_url, sink = event_sink()] {
        create_invite_worker(code, api_url, relay_url, sink);
    }).detach();
}

void VelorinApp::_register_invite_handlers() {
    on_event("invite_created", [this](const nlohmann::json& payload, const std::string&) {
        sidebar_->invite().show_code(member_text(payload, "code"));
        const std::string relay_url = member_text(payload, "relay_url");
        // An empty relay_url leaves the address in the settings as it is.
        if (!relay_url.empty()) {
            sidebar_->settings().set_relay_url(relay_url);
        }
        // copy_code gets no argument, so the panel has to be given the code first.
        sidebar_->invite().copy_code();
        sidebar_->set_status(QStringLiteral("Invite ready"));
        chat_log_->append_system(
            "Invite created and copied to the clipboard. Send it to your peer, then both press "
            "Connect.");
    });
}

}  // namespace velorin
