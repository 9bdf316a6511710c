// SPDX-License-Identifier: Apache-2.0
#include <string>

#include "client_gui/window/chat_log_panel.hpp"
#include "client_gui/window/sidebar_panel.hpp"
#include "client_gui/window/velorin_app.hpp"
#include "velorin/common/lenient_json.hpp"

namespace velorin {

void VelorinApp::_register_presence_handlers() {
    // Send stays off while the peer is away: what would be sent now could not reach it, or (once
    // it left) never be read.
    on_event("peer_left", [this](const nlohmann::json& payload, const std::string& text) {
        const std::string name = member_text_or(payload, "name", chat_log_->peer_name());
        _set_connected(false);
        sidebar_->set_status(QString::fromStdString("Waiting for " + name));
        chat_log_->set_presence("Waiting for " + name + " to come back");
        chat_log_->append_system(text);
    });
    on_event("peer_offline", [this](const nlohmann::json& payload, const std::string& text) {
        const std::string name = member_text_or(payload, "name", chat_log_->peer_name());
        _set_connected(false);
        sidebar_->set_status(QString::fromStdString(name + " is offline"));
        chat_log_->set_presence(name + " seems to be offline");
        chat_log_->append_system(text);
    });
    on_event("peer_back", [this](const nlohmann::json& payload, const std::string& text) {
        _set_connected(true);
        sidebar_->set_status(QStringLiteral("Encrypted session active"));
        chat_log_->set_presence("");
        // A peer back under a new client ID has new keys, and the fingerprint to compare again.
        if (const std::string fingerprint = member_text(payload, "fingerprint");
            !fingerprint.empty()) {
            chat_log_->set_fingerprint(fingerprint);
        }
        chat_log_->append_system(text);
    });
    on_event("chat_delivered", [this](const nlohmann::json& payload, const std::string&) {
        chat_log_->mark_delivered(member_text(payload, "id"));
    });
    on_event("chat_not_delivered", [this](const nlohmann::json& payload, const std::string&) {
        chat_log_->mark_not_delivered(member_text(payload, "id"));
    });
}

}  // namespace velorin
