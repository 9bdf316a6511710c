#include <exception>
#include <utility>

#include <QLabel>
#include <QTextCursor>
#include <QTextEdit>

#include "client_gui/window/palette.hpp"
#include "client_gui/window/velorin_app.hpp"
#include "velorin/common/lenient_json.hpp"

namespace velorin {

void VelorinApp::_enqueue_event(const std::string& event_type, nlohmann::json payload) {
    shared->events.push(event_type, std::move(payload));
}

void VelorinApp::_process_events() {
    chat_batch_.emplace(chat->document());
    chat_batch_->beginEditBlock();
    // Events queued by a handler during this run are taken by the next round of the loop, so
    // they are handled in this run too, after those that were already waiting.
    for (auto batch = shared->events.take_all(); !batch.empty();
         batch = shared->events.take_all()) {
        for (const QueuedEvent& event : batch) {
            try {
                _handle_event(event.type, event.payload);
            } catch (const std::exception& error) {
                _append_system("Could not handle the " + event.type + " event: " + error.what(),
                               "error");
            } catch (...) {
                _append_system("Could not handle the " + event.type + " event.", "error");
            }
        }
    }
    chat_batch_->endEditBlock();
    chat_batch_.reset();
    _scroll_chat_to_end();
    if (!closed_) {
        pump_timer_.start(150);
    }
}

void VelorinApp::_handle_event(const std::string& event_type, const nlohmann::json& payload) {
    if (_handle_folder_event(event_type, payload)) {
        return;
    }
    const auto handler = handlers_.find(event_type);
    if (handler == handlers_.end()) {
        return;
    }
    handler->second(payload, member_text(payload, "text"));
}

void VelorinApp::_on_event(const std::string& event_type, EventHandler handler) {
    handlers_[event_type] = std::move(handler);
}

void VelorinApp::_ask_attention(const AttentionNote& note) {
    if (attention && !isActiveWindow()) {
        attention->request(this, note);
    }
}

void VelorinApp::_register_pump_handlers() {
    _on_event("log", [this](const nlohmann::json& payload, const std::string& text) {
        if (transfer_log_hook && transfer_log_hook(payload, text)) {
            return;
        }
        _append_system(text);
    });
    _on_event("error", [this](const nlohmann::json& payload, const std::string& text) {
        _set_status(QStringLiteral("Needs attention"));
        _set_status_colour(RED);
        if (mark_transfer_failed_hook) {
            mark_transfer_failed_hook(payload);
        }
        _append_system("Error: " + text, "error");
    });
    _on_event("peer", [this](const nlohmann::json& payload, const std::string& text) {
        peer_name = member_text_or(payload, "name", "Peer");
        peer_label->setText(QStringLiteral("# ") + QString::fromStdString(peer_name));
        if (save_active_contact_hook) {
            save_active_contact_hook(peer_name);
        }
        _append_system(text);
    });
    _on_event("chat", [this](const nlohmann::json& payload, const std::string&) {
        const nlohmann::json* message = json_member(payload, "message");
        const std::string text = message ? member_text(*message, "text") : std::string();
        _append_message(peer_name, text, true);
        _ask_attention(chat_attention(peer_name, text));
    });
    _on_event("chat_sent", [this](const nlohmann::json& payload, const std::string&) {
        const nlohmann::json* message = json_member(payload, "message");
        _append_message("You", message ? member_text(*message, "text") : std::string(), false);
    });
}

}  // namespace velorin
