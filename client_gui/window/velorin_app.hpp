// SPDX-License-Identifier: Apache-2.0
#pragma once

// The main window. One VelorinApp is the program's top-level window; it owns the panels (the
// sidebar with its settings, invite, contacts and downloads, the chat log, the transfers and the
// composer), the event pump that feeds them, and what ties them together:
//
//   velorin_app.cpp      construction, settings, closing, what the panels ask of the window
//   app_event_pump.cpp   the event queue's pump and the branches by event type
//   app_connect.cpp      connecting to a peer
//   app_presence.cpp     a peer that leaves, goes silent or comes back; delivered chats
//   app_invites.cpp      creating invites
//   app_update.cpp       self-update
//
// Only the GUI thread touches the widgets and the window's state. Background threads reach the
// window through the event sink alone; the connecting worker also writes the shared session
// slot and pending invite (AppShared), which outlive the window.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <QTimer>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "client_gui/desktop/attention.hpp"
#include "client_gui/desktop/dialogs.hpp"
#include "client_gui/desktop/tray.hpp"
#include "client_gui/window/app_shared.hpp"
#include "client_gui/window/panel_host.hpp"
#include "velorin/common/events.hpp"
#include "velorin/contacts/invite.hpp"
#include "velorin/session/session_timings.hpp"

class QCloseEvent;
class QFrame;
class QShowEvent;

namespace velorin {

class ChatLogPanel;
class ComposerPanel;
class SidebarPanel;
class TransfersPanel;

class VelorinApp : public QWidget, private PanelHost {
    Q_OBJECT

  public:
    // Reads the settings, builds the window and schedules the event pump; does not show it. The
    // window opens at its full size where the screen has room, otherwise as large as it has.
    explicit VelorinApp(std::shared_ptr<Dialogs> dialogs, QWidget* parent = nullptr);
    ~VelorinApp() override;

    // Shows the window; with `hidden` (a start at login) it stays in the tray instead, where the
    // desktop has one.
    void start(bool hidden);

    // The application's event sink; callable from any thread, returns at once.
    EventSink event_sink() const override { return AppShared::sink_of(shared_); }
    // What the window shares with its workers: the event queue, the session slot and the
    // pending invite.
    AppShared& shared() const override { return *shared_; }

    using EventHandler =
        std::function<void(const nlohmann::json& payload, const std::string& text)>;
    // Handles every queued event, those queued meanwhile included, then schedules its next run.
    void process_events();
    // Installs (or replaces) the branch of one event type.
    void on_event(const std::string& event_type, EventHandler handler);

    // ---- Test seams ----
    // The timings every session of this window is created with.
    void set_session_timings(SessionTimings timings) { session_timings_ = timings; }
    // The clock of chat headers and transfer notes.
    void set_clock(std::function<QTime()> clock);
    // Asked when a chat or file offer arrives while the window is not the active one.
    void set_attention(std::shared_ptr<Attention> attention) { attention_ = std::move(attention); }
    // The system tray (default make_qt_tray); the default attention shows its balloons there.
    void set_tray(std::shared_ptr<Tray> tray);
    // Whether this run is a packaged one (default is_frozen_app).
    void set_frozen_app_check(std::function<bool()> check) { frozen_app_check_ = std::move(check); }
    // b64e of the raw Ed25519 key that must have signed a downloaded update; empty: the digest
    // alone is checked. The build's key unless a test sets another.
    void set_update_public_key(std::string key) { update_public_key_ = std::move(key); }

  signals:
    // The window closed for good, not into the tray: the program may end.
    void closed();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    // ---- What the panels ask of the window (PanelHost) ----
    Dialogs& dialogs() const override { return *dialogs_; }
    void run_command(const std::function<void()>& command) override;
    // Builds the settings record from the fields and the contact list, makes it the settings
    // record and saves it. Throws when the file cannot be written (after the record has been
    // replaced).
    void remember_settings() override;
    void write_line(const std::string& text, const std::string& tag) override;
    void write_file_line(const std::string& sender, const std::string& text) override;
    std::string peer_name() const override;
    QTime time_of_day() const override;
    void show_progress(const QString& text) override;
    void clear_progress() override;
    void show_needs_attention() override;
    void ask_attention(const AttentionNote& note) override;
    std::string download_folder_text() const override;
    bool auto_download() const override;
    void open_download_folder() override;
    void connect_contact(const PairInvite& urls, const std::string& contact_id,
                         const nlohmann::json& sealed_contact) override;

    // ---- Construction, settings and closing (velorin_app.cpp) ----
    void _build_ui();
    void _set_connected(bool connected);
    // Sizes the window to the screen it is on: at opening to the available area, once shown
    // (when the frame of the window manager is known) so that the frame fits it too.
    void _fit_to_screen(bool opening);
    // With no usable relay or API service, says how to set one up and opens the settings for it.
    void _check_relay_at_start();
    // The same when an action needs the relay: false (and the settings opened) for a placeholder.
    bool _relay_set_up_or_ask(const std::string& url);
    // ---- The tray ----
    void _connect_tray();
    void _refresh_tray_state();
    void _hide_to_tray();
    // When the settings file was there but unreadable, keeps it beside the new one (once) and
    // says so in the chat log; false while it could not be kept, so nothing may replace it.
    bool _keep_unreadable_settings();
    // Saves, stops the session and closes the window without waiting for any thread. A failed
    // save is shown in an error box; closing goes on.
    void _close();

    // ---- Event pump and branches (app_event_pump.cpp) ----
    void _register_handlers();
    // Runs the branch of the event type (none for an unknown type); `text` is the payload's
    // "text" as text.
    void _handle_event(const std::string& event_type, const nlohmann::json& payload);

    // ---- Connecting (app_connect.cpp) ----
    void _register_connect_handlers();
    void _connect();
    // With `sealed_contact` (a saved contact's record) the worker opens its secrets before
    // connecting, and `parsed_invite` carries only the contact's URLs; a contact that cannot be
    // opened comes back as the event "contact_unreadable" (an error box "Saved contact").
    void _connect_invite(const PairInvite& parsed_invite, const std::string& source,
                         const std::string& contact_id = "",
                         std::optional<nlohmann::json> sealed_contact = std::nullopt);

    // ---- The peer's presence (app_presence.cpp) ----
    void _register_presence_handlers();

    // ---- Invites (app_invites.cpp) ----
    void _register_invite_handlers();
    void _create_code();

    // ---- Self-update (app_update.cpp) ----
    // Reads what the updater left, installs the branches and schedules the check.
    void _setup_update();
    void _check_for_updates();
    void _install_update();
    void _launch_self_update(const std::string& update_path);

    std::shared_ptr<Dialogs> dialogs_;
    std::shared_ptr<Tray> tray_;
    std::shared_ptr<Attention> attention_;
    std::shared_ptr<AppShared> shared_;

    SidebarPanel* sidebar_ = nullptr;
    QFrame* main_area_ = nullptr;
    ChatLogPanel* chat_log_ = nullptr;
    TransfersPanel* transfers_ = nullptr;
    ComposerPanel* composer_ = nullptr;

    nlohmann::json config_;  // the settings record
    // The settings file, fixed when the window is made (APPDATA may change later in the run).
    std::filesystem::path config_path_;
    std::string config_problem_;  // why the settings file could not be read; empty when it was
    bool unreadable_config_kept_ = false;
    bool unreadable_config_reported_ = false;

    std::unordered_map<std::string, EventHandler> handlers_;
    QTimer pump_timer_;
    SessionTimings session_timings_{};
    bool closed_ = false;
    bool connected_ = false;
    bool quitting_ = false;         // Quit from the tray: closing ends the program
    bool told_about_tray_ = false;  // the first hiding into the tray says so once
    bool fitted_when_shown_ = false;

    std::optional<nlohmann::json> update_info_;  // the manifest that offered an update
    // Base URL of the service updates come from (update_source_url at start), never the API
    // service field.
    std::string update_url_;
    std::string update_public_key_;
    std::function<bool()> frozen_app_check_;
};

}  // namespace velorin
