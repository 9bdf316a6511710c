#pragma once

// The main window. One VelorinApp is the program's top-level window and owns everything the
// window shows. Its code is split by area:
//
//   velorin_app.cpp      construction, settings, closing
//   app_layout.cpp       the widgets, their look, the advanced toggle, the connected look
//   app_event_pump.cpp   the event queue's pump and the dispatcher's generic branches
//   app_chat_log.cpp     the chat log's styles and entries, the composer
//   app_connect.cpp      connecting to a peer
//   app_invites.cpp      creating and copying invites
//
// Only the GUI thread touches the widgets and the fields below. Background threads reach the
// window through the event sink alone; the connecting worker also writes the shared session
// slot and pending invite (AppShared), which outlive the window.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <QFont>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTime>
#include <QTimer>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "client_gui/desktop/attention.hpp"
#include "client_gui/desktop/dialogs.hpp"
#include "client_gui/logic/folder_rows.hpp"
#include "client_gui/logic/transfer_activity.hpp"
#include "client_gui/window/app_shared.hpp"
#include "velorin/common/events.hpp"
#include "velorin/contacts/contacts.hpp"
#include "velorin/contacts/invite.hpp"
#include "velorin/session/session_timings.hpp"

class QCheckBox;
class QCloseEvent;
class QFrame;
class QGridLayout;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMimeData;
class QPlainTextEdit;
class QPushButton;
class QTextEdit;
class QTreeWidget;
class QTreeWidgetItem;

namespace velorin {

// The window's fonts: "Segoe UI" and "Consolas" where installed, otherwise the closest installed
// sans and monospace faces.
QFont _ui_font(int point_size, bool bold = false);
QFont _mono_font(int point_size);

class VelorinApp : public QWidget {
    Q_OBJECT

  public:
    // Reads the settings, builds the window and schedules the event pump; does not show it.
    explicit VelorinApp(std::shared_ptr<Dialogs> dialogs, QWidget* parent = nullptr);
    ~VelorinApp() override;

    // ---- Widgets other areas reach by name (built by _build_ui) ----
    QPushButton* update_button = nullptr;
    QPushButton* advanced_button = nullptr;
    QFrame* advanced_frame = nullptr;
    QLineEdit* relay_url_entry = nullptr;
    QLineEdit* api_url_entry = nullptr;
    QLineEdit* relay_key_entry = nullptr;
    QLineEdit* display_name_entry = nullptr;
    QLineEdit* code_entry = nullptr;
    QPushButton* create_button = nullptr;
    QPushButton* copy_button = nullptr;
    QPushButton* connect_button = nullptr;
    QFrame* contact_box = nullptr;
    QTreeWidget* contact_tree = nullptr;
    QPushButton* contact_connect_button = nullptr;
    QPushButton* rename_contact_button = nullptr;
    QPushButton* forget_contact_button = nullptr;
    QLineEdit* save_dir_entry = nullptr;
    QPushButton* browse_save_dir_button = nullptr;
    QPushButton* open_save_dir_button = nullptr;
    QCheckBox* auto_download_check = nullptr;
    QLabel* status_label = nullptr;
    QLabel* peer_label = nullptr;
    QLabel* fingerprint_label = nullptr;
    QTextEdit* chat = nullptr;
    QFrame* transfers_frame = nullptr;
    QFrame* transfer_box = nullptr;
    QPushButton* cancel_transfer_button = nullptr;
    QPushButton* retry_transfer_button = nullptr;
    QPushButton* show_file_button = nullptr;
    QPushButton* clear_done_button = nullptr;
    QTreeWidget* transfer_tree = nullptr;
    QFrame* composer_frame = nullptr;
    QLabel* drop_zone = nullptr;
    QPushButton* attach_button = nullptr;
    QFrame* message_box = nullptr;
    QPlainTextEdit* message_input = nullptr;
    QPushButton* send_button = nullptr;
    QLabel* progress = nullptr;

    // ---- State ----
    std::shared_ptr<Dialogs> dialogs;
    // Asked when a chat or file offer arrives while the window is not the active one.
    std::shared_ptr<Attention> attention = make_qt_attention();
    std::shared_ptr<AppShared> shared;  // event queue, session slot, pending invite
    std::string peer_name = "Peer";
    nlohmann::json config;  // the settings record
    // The settings file, fixed when the window is made (APPDATA may change later in the run).
    std::filesystem::path config_path;
    ContactList contacts;
    std::string pending_contact_id;
    bool show_advanced = false;

    std::shared_ptr<SecureSession> session() const { return shared->session(); }
    QString status() const;
    // The status line's text colour ("#rrggbb").
    QString status_colour() const { return status_colour_; }
    void _set_status(const QString& text);
    void _set_status_colour(const char* colour);

    // ---- Settings and closing (velorin_app.cpp) ----
    // Builds the six-key record from the fields and the contact list, makes it `config` and saves
    // it. Throws when the file cannot be written (after `config` has been replaced).
    void _remember_settings();
    // Saves, stops the session and closes the window without waiting for any thread. A failed
    // save is shown in an error box; closing goes on.
    void _close();
    // Runs a button's command; a failure is shown in an error box instead of escaping into Qt.
    void _run_command(const std::function<void()>& command);

    // ---- Layout (app_layout.cpp) ----
    void _build_ui();
    void _style_widgets();
    // A flat button in the window's look. `width_chars` counts average characters of its font;
    // 0 keeps the natural width. Its pressed colours are fixed here.
    QPushButton* _button(QWidget* parent, const QString& text, std::function<void()> command,
                         const char* bg = nullptr, const char* fg = nullptr, int width_chars = 0);
    // Recolours a button made by _button, keeping its pressed colours.
    static void _set_button_colours(QPushButton* button, const char* bg, const char* fg = nullptr);
    // A label in grid row `row` and an entry in row `row` + 1 of `grid`; `masked` hides the text.
    QLineEdit* _field(QWidget* parent, QGridLayout* grid, const QString& label, int row,
                      bool masked = false);
    void _toggle_advanced();
    void _sync_advanced_visibility();
    void _set_connected(bool connected);

    // ---- Event pump and dispatcher (app_event_pump.cpp) ----
    using EventHandler =
        std::function<void(const nlohmann::json& payload, const std::string& text)>;
    // The application's event sink; callable from any thread, returns at once.
    EventSink event_sink() const { return AppShared::sink_of(shared); }
    void _enqueue_event(const std::string& event_type, nlohmann::json payload);
    // Handles every queued event, those queued meanwhile included, then schedules its next run.
    void _process_events();
    // Runs the branch of the event type (none for an unknown type); `text` is the payload's
    // "text" as text. GUI thread only.
    void _handle_event(const std::string& event_type, const nlohmann::json& payload);
    // Installs (or replaces) the branch of one event type.
    void _on_event(const std::string& event_type, EventHandler handler);
    // Flashes the taskbar entry and notifies, unless the person is looking at the window.
    void _ask_attention(const AttentionNote& note);

    // ---- Chat log and composer (app_chat_log.cpp) ----
    void _append_system(const std::string& text, const std::string& tag = "system");
    void _append_message(const std::string& sender, const std::string& text, bool remote);
    void _append_file(const std::string& sender, const std::string& text);
    void _insert_chat(const std::string& text, const std::string& tag);
    void _send_message();
    bool _ready_or_warn();
    // The clock of chat headers; tests set a fixed one.
    void _set_clock(std::function<QTime()> clock) { clock_ = std::move(clock); }

    // ---- Connecting (app_connect.cpp) ----
    void _connect();
    // With `sealed_contact` (a saved contact's record) the worker opens its secrets before
    // connecting, and `parsed_invite` carries only the contact's URLs; a contact that cannot be
    // opened comes back as the event "contact_unreadable" (an error box "Saved contact").
    void _connect_invite(const PairInvite& parsed_invite, const std::string& source,
                         const std::string& contact_id = "",
                         std::optional<nlohmann::json> sealed_contact = std::nullopt);
    // Test seam: the timings every session of this window is created with.
    void _set_session_timings(SessionTimings timings) { session_timings_ = timings; }

    // ---- Invites (app_invites.cpp) ----
    void _create_code();
    void _copy_code();

    // ---- Contacts, transfers, drops and self-update (app_panels.cpp and the files below) ----
    // Steps those panels add to the generic branches (unset: skipped): the "error" branch hands
    // its payload to `mark_transfer_failed` between colouring the status line and writing its
    // line; "peer" and "ready" call `save_active_contact` with the peer's name ("" from "ready")
    // before writing their line. Install event branches with _on_event and set these hooks from
    // a setup method called at the end of the constructor, after _register_handlers().
    std::function<void(const nlohmann::json& payload)> mark_transfer_failed_hook;
    // The "log" branch asks it first: true when the line was taken by a transfer's row and does
    // not also belong in the chat log.
    std::function<bool(const nlohmann::json& payload, const std::string& text)> transfer_log_hook;
    std::function<void(const std::string& name)> save_active_contact_hook;

    // Installs the branches, hooks, commands and drop targets of the four areas below and fills
    // the contacts table; schedules the update check. Called once by the constructor.
    void _setup_panels();

    // Saved contacts (app_contacts_panel.cpp). Rows are keyed by contact ID.
    std::string _selected_contact_id() const;
    // Refills the table from `contacts`, keeping the selected contact selected.
    void _refresh_contacts_view();
    void _connect_contact_from_event(QTreeWidgetItem* item);
    void _connect_selected_contact();
    void _rename_selected_contact();
    void _forget_selected_contact();
    // Stores the pending invite as a contact (the ID of the connection, else the session ID).
    // Its secrets are sealed on a worker; the record is listed and saved when the event
    // "contact_sealed" brings it back. A contact that cannot be protected or saved is reported
    // in the chat log.
    void _save_active_contact(const std::string& name = "");

    // Transfers and the download folder (app_transfers_panel.cpp).
    struct TransferRecord {
        std::string filename;
        std::string direction;  // "Send" or "Receive"
        std::string status;
        std::string path;  // the final path of a received file
        std::optional<std::int64_t> percent;
        std::optional<std::int64_t> size;
        std::optional<std::int64_t> bytes_done;
        std::optional<std::int64_t> rate_bps;
        std::optional<std::int64_t> eta_seconds;
        std::optional<bool> resumable;
        // Set once its chunks are gone from the relay (the sender cancelled, or was told of a
        // cancel here): Retry is refused.
        bool chunks_gone = false;
        std::optional<double> last_progress_at;  // monotonic seconds of its latest progress
        std::string waiting_for;                 // what its latest diagnostic says it waits for
        TransferNotes notes;  // its latest diagnostics, shown as the row's tooltip
    };
    // What _upsert_transfer changes: texts when not empty, numbers when set (the JSON ones when
    // not empty text, read with safe_int), the flag when set.
    struct TransferUpdate {
        std::string filename;
        std::string direction;
        std::string status;
        std::string path;
        std::optional<std::int64_t> percent;  // clamped to 0..100
        std::optional<nlohmann::json> size;
        std::optional<nlohmann::json> bytes_done;
        std::optional<nlohmann::json> rate_bps;
        std::optional<nlohmann::json> eta_seconds;
        std::optional<bool> resumable;
        std::optional<bool> chunks_gone;
        // Set by a progress event: the row moved at this monotonic time and waits for nothing.
        std::optional<double> progressed_at;
    };
    std::unordered_map<std::string, TransferRecord> transfers;
    std::unordered_map<std::string, nlohmann::json> transfer_offers;  // kept for Retry
    // Creates or updates the record and its row (new rows go to the top).
    void _upsert_transfer(const std::string& transfer_id, const TransferUpdate& update);
    void _update_transfer_progress(const nlohmann::json& payload);
    // Takes a transfer's "log" line into its row (status and tooltip); false when the line has no
    // row or also belongs in the chat log.
    bool _note_transfer_line(const nlohmann::json& payload, const std::string& text);
    // Redraws the running rows, so that one whose progress has stalled shows it.
    void _refresh_stalled_rows();
    // Test seam: the monotonic clock (seconds) that decides when a row has stalled.
    void _set_transfer_clock(std::function<double()> clock) { transfer_clock_ = std::move(clock); }
    void _mark_transfer_failed(const nlohmann::json& payload);
    std::string _selected_transfer_id() const;
    void _open_transfer_from_event(QTreeWidgetItem* item);
    void _open_selected_transfer();
    void _cancel_selected_transfer();
    void _retry_selected_transfer();
    void _clear_completed_transfers();
    void _browse_save_dir();
    void _open_download_folder();
    void _open_path(const std::string& path);
    void _show_in_file_manager(const std::string& path);

    // Attaching and dropping files (app_drops.cpp).
    // Makes the widget (and a scroll area's viewport) take file drops; they go to _drop_files.
    void _register_drop(QWidget* widget);
    void _choose_file();
    // The folder picker of a right click on Attach; the chosen folder is sent.
    void _choose_folder_to_send();
    void _drop_files(const QMimeData& data);
    void _send_file(const std::string& path);

    // Self-update (app_update.cpp).
    std::optional<nlohmann::json> update_info;  // the manifest that offered an update
    // Base URL of the service updates come from (update_source_url at start), never the API
    // service field.
    std::string update_url;
    // b64e of the raw Ed25519 key that must have signed a downloaded update; empty: the digest
    // alone is checked. The build's key unless a test sets another.
    std::string update_public_key;
    void _startup_tasks();
    void _check_for_updates();
    void _install_update();
    void _launch_self_update(const std::string& update_path);
    // Test seam: whether this run is a packaged one (default is_frozen_app).
    void _set_frozen_app_check(std::function<bool()> check) {
        frozen_app_check_ = std::move(check);
    }

  private:
    void _setup_contacts_panel();
    void _register_contact_handlers();
    // Whether a sealed contact's answer is the newest one still wanted; marks it taken.
    bool _take_contact_seal(const nlohmann::json& payload);
    std::uint64_t contact_seals_started_ = 0;
    std::uint64_t contact_seals_done_ = 0;
    void _setup_transfers_panel();
    void _setup_drops();
    void _setup_update();
    void _handle_file_offer(const nlohmann::json& payload);
    // Folders (app_folder_rows.cpp): true when the event belongs to a folder and was handled.
    bool _handle_folder_event(const std::string& type, const nlohmann::json& payload);
    void _handle_folder_offer(const std::string& folder_id, const nlohmann::json& offer);
    void _handle_folder_file_event(const std::string& folder_id, const std::string& type,
                                   const nlohmann::json& payload);
    void _show_folder_row(const std::string& folder_id);
    // Cancel and Retry of a folder row; false when `id` is no folder's.
    bool _cancel_folder(const std::string& id);
    bool _retry_folder(const std::string& id);
    // Starts the download into the folder field's folder; false (row failed, line written) when
    // the field names none.
    bool _download_offer(const nlohmann::json& offer);
    // The update button's look: its text, whether it can be pressed, its background.
    void _set_update_state(const QString& text, bool enabled, const char* bg);

    // Fills the row of a record (made at the top when it has none).
    void _render_transfer_row(const std::string& transfer_id, const TransferRecord& record);

    std::unordered_map<std::string, QTreeWidgetItem*> transfer_rows_;
    std::function<double()> transfer_clock_;
    QTimer stall_timer_;
    std::map<std::string, FolderRecord> folders_;  // by folder ID, one row each
    QObject* drop_filter_ = nullptr;
    std::function<bool()> frozen_app_check_;
    // ---- end ----

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // When the settings file was there but unreadable, keeps it beside the new one (once) and
    // says so in the chat log; false while it could not be kept, so nothing may replace it.
    bool _keep_unreadable_settings();

    void _register_handlers();
    void _register_pump_handlers();
    void _register_connect_handlers();
    void _register_invite_handlers();
    void _build_sidebar(QWidget* sidebar);
    void _build_main_area(QWidget* main_area);
    void _build_transfers_section(QGridLayout* grid, int row);
    void _build_composer(QGridLayout* grid, int row);
    void _setup_chat_styles();
    bool _handle_composer_key(QKeyEvent* event);
    // Lays out what the current pump run appended and scrolls to the end; the run goes on
    // collecting. Called before every modal dialog, so a box never shows a stale log.
    void _flush_chat();
    void _scroll_chat_to_end();

    std::unordered_map<std::string, EventHandler> handlers_;
    std::unordered_map<std::string, QTextCharFormat> chat_styles_;
    // Open for the length of a pump run: the log is laid out once per run, not once per line.
    std::optional<QTextCursor> chat_batch_;
    QTimer pump_timer_;
    std::function<QTime()> clock_;
    SessionTimings session_timings_{};
    QString status_colour_;
    bool closed_ = false;
    std::string config_problem_;  // why the settings file could not be read; empty when it was
    bool unreadable_config_kept_ = false;
    bool unreadable_config_reported_ = false;
};

}  // namespace velorin
