// SPDX-License-Identifier: Apache-2.0
#include <exception>
#include <utility>

#include "client_gui/window/chat_log_panel.hpp"
#include "client_gui/window/contacts_panel.hpp"
#include "client_gui/window/sidebar_panel.hpp"
#include "client_gui/window/transfers_panel.hpp"
#include "client_gui/window/velorin_app.hpp"
#include "velorin/common/lenient_json.hpp"

namespace velorin {

// Drains the shared event queue and turns the events into calls on the panels. Each event goes
// through _handle_event, which offers it to the transfers panel first and then looks its type up
// in handlers_, the map that _register_handlers fills through on_event. An exception from one
// event becomes a line in the chat log, so the rest of the batch still runs. The log's own batch
// stays open for the whole run, and the timer is started again only while closed_ is false.
void VelorinApp::process_events() {
    chat_log_->begin_batch();
    // Events queued by a handler during this run are taken by the next round of the loop, so
    // they are handled in this run too, after those that were already waiting.
    for (auto batch = shared_->events.take_all(); !batch.empty();
         batch = shared_->events.take_all()) {
        for (const QueuedEvent& event : batch) {
            try {
                _handle_event(event.type, event.payload);
            } catch (const std::exception& error) {
                chat_log_->append_system(
                    "Could not handle the " + event.type + " event: " + error.what(), "error");
            } catch (...) {
                chat_log_->append_system("Could not handle the " + event.type + " event.", "error");
            }
        }
    }
    chat_log_->end_batch();
    if (!closed_) {
        pump_timer_.start(150);
    }
}

void VelorinApp::_handle_event(const std::string& event_type, const nlohmann::json& payload) {
    // The transfers panel can claim an event by returning true; the map is then not asked, even if
    // it holds a handler for that type.
    if (transfers_->take_folder_event(event_type, payload)) {
        return;
    }
    const auto handler = handlers_.find(event_type);
    // A type without a handler is dropped without a message, so a misspelt name in on_event shows
    // up as an event that does nothing.
    if (handler == handlers_.end()) {
        return;
    }
    handler->second(payload, member_text(payload, "text"));
}

void VelorinApp::on_event(const std::string& event_type, EventHandler handler) {
    // One handler per type: registering a type again replaces the earlier one.
    handlers_[event_type] = std::move(handler);
}

void VelorinApp::_register_handlers() {
    on_event("log", [this](const nlohmann::json& payload, const std::string& text) {
        // A line that the transfers panel takes is kept out of the chat log.
        if (transfers_->take_log_line(payload, text)) {
            return;
        }
        chat_log_->append_system(text);
    });
    on_event("error", [this](const nlohmann::json& payload, const std::string& text) {
        show_needs_attention();
        transfers_->mark_failed(payload);
        chat_log_->append_system("Error: " + text, "error");
    });
    on_event("peer", [this](const nlohmann::json& payload, const std::string& text) {
        chat_log_->set_peer_name(member_text_or(payload, "name", "Peer"));
        // The name is read back from the chat log, so set_peer_name has to run first.
        sidebar_->contacts().save_active_contact(chat_log_->peer_name());
        chat_log_->append_system(text);
        _refresh_tray_state();
    });
    on_event("chat", [this](const nlohmann::json& payload, const std::string&) {
        const nlohmann::json* message = json_member(payload, "message");
        // Without a message member the text is empty, and the entry is still added to the log.
        const std::string text = message ? member_text(*message, "text") : std::string();
        chat_log_->append_message(chat_log_->peer_name(), text, true);
        ask_attention(chat_attention(chat_log_->peer_name(), text));
    });
    on_event("chat_sent", [this](const nlohmann::json& payload, const std::string&) {
        const nlohmann::json* message = json_member(payload, "message");
        // Own messages pass their id as the last argument; incoming ones above pass none.
        chat_log_->append_message("You", message ? member_text(*message, "text") : std::string(),
                                  false, message ? member_text(*message, "id") : std::string());
    });

    on_event("contact_sealed", [this](const nlohmann::json& payload, const std::string&) {
        sidebar_->contacts().take_sealed(payload);
    });
    on_event("contact_seal_failed", [this](const nlohmann::json& payload, const std::string& text) {
        sidebar_->contacts().take_seal_failure(payload, text);
    });

    on_event("file_offer", [this](const nlohmann::json& payload, const std::string&) {
        transfers_->take_file_offer(payload);
    });
    on_event("transfer", [this](const nlohmann::json& payload, const std::string& text) {
        transfers_->take_progress(payload, text);
    });
    on_event("received", [this](const nlohmann::json& payload, const std::string& text) {
        transfers_->take_received(payload, text);
    });
    on_event("cancelled", [this](const nlohmann::json& payload, const std::string& text) {
        transfers_->take_cancelled(payload, text);
    });

    // These fill the same map, so a type repeated there would replace a handler set above.
    _register_connect_handlers();
    _register_presence_handlers();
    _register_invite_handlers();
}

}  // namespace velorin
