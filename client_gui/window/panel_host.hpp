// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a panel asks of the window it sits in. The window gives itself to each panel it makes;
// panels call it on the GUI thread only.

#include <functional>
#include <memory>
#include <string>

#include <QString>
#include <QTime>
#include <nlohmann/json.hpp>

#include "client_gui/desktop/attention.hpp"
#include "client_gui/desktop/dialogs.hpp"
#include "client_gui/window/app_shared.hpp"
#include "velorin/common/events.hpp"
#include "velorin/contacts/invite.hpp"

namespace velorin {

class PanelHost {
  public:
    PanelHost() = default;
    PanelHost(const PanelHost&) = delete;
    PanelHost& operator=(const PanelHost&) = delete;

    // ---- What the window shares ----
    // The session slot, the pending invite and the event queue of the window's workers.
    virtual AppShared& shared() const = 0;
    // The window's event sink; callable from any thread.
    virtual EventSink event_sink() const = 0;
    // Boxes, questions and pickers; every one brings the chat log up to date first. Their parent
    // is the window.
    virtual Dialogs& dialogs() const = 0;
    // Runs a button's command; a failure is shown in an error box instead of escaping into Qt.
    virtual void run_command(const std::function<void()>& command) = 0;
    // Saves the settings record from the fields and the contact list. Throws when the file cannot
    // be written.
    virtual void remember_settings() = 0;

    // ---- The chat log, the status line and the progress line ----
    virtual void write_line(const std::string& text, const std::string& tag = "system") = 0;
    virtual void write_file_line(const std::string& sender, const std::string& text) = 0;
    virtual std::string peer_name() const = 0;
    // The time of day of the chat log's clock.
    virtual QTime time_of_day() const = 0;
    virtual void show_progress(const QString& text) = 0;
    virtual void clear_progress() = 0;
    // The status line says "Needs attention", in red.
    virtual void show_needs_attention() = 0;
    // Flashes the taskbar entry and notifies, unless the person is looking at the window.
    virtual void ask_attention(const AttentionNote& note) = 0;

    // ---- The download settings ----
    virtual std::string download_folder_text() const = 0;
    virtual bool auto_download() const = 0;
    virtual void open_download_folder() = 0;

    // Connects with a saved contact: `urls` carries only the contact's URLs, and the worker opens
    // the secrets of `sealed_contact` before connecting.
    virtual void connect_contact(const PairInvite& urls, const std::string& contact_id,
                                 const nlohmann::json& sealed_contact) = 0;

  protected:
    ~PanelHost() = default;
};

}  // namespace velorin
