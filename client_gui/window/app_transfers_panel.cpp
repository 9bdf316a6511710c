/*
 * Keeps the transfer table in step with the session and carries out the user's commands on it.
 * Session events become partial TransferUpdate values, which _upsert_transfer merges into the
 * record for that transfer id before _render_transfer_row redraws its row. Records, tree rows and
 * file offers live in separate maps under the same id, and each row carries the id so that buttons
 * can find its record. Stalling raises no event, so a timer redraws unfinished rows.
 * _setup_transfers_panel has to run first, as it connects all this and supplies the clock that
 * drawing needs.
 */
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "client_gui/logic/download_folder.hpp"
#include "client_gui/logic/formatting.hpp"
#include "client_gui/logic/transfer_activity.hpp"
#include "client_gui/logic/transfer_status.hpp"
#include "client_gui/system/user_folders.hpp"
#include "client_gui/window/transfer_progress_delegate.hpp"
#include "client_gui/window/velorin_app.hpp"
#include "velorin/common/errors.hpp"
#include "velorin/common/lenient_json.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

// Counted from 0, this must match the place of the percentage in the cells list of
// _render_transfer_row: filename 0, direction 1, status 2, percentage 3.
constexpr int PROGRESS_COLUMN = 3;

// Ends a longer message after a colon, hence the small first letter.
constexpr const char* NO_OPENER = "no program to open files and folders could be started.";

QString _q(const std::string& text) {
    return QString::fromStdString(text);
}

// An unknown figure becomes JSON null, so the formatters can tell it from a real 0.
nlohmann::json _number_or_null(const std::optional<std::int64_t>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json();
}

// A payload member for the record update: absent when the payload lacks it.
std::optional<nlohmann::json> _given(const nlohmann::json& payload, std::string_view key) {
    const nlohmann::json* value = json_member(payload, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    // Returned as a copy, so an update does not point into the event's payload.
    return *value;
}

// Has three outcomes: no value when the member is absent, false when is_empty_like accepts it,
// true otherwise. The absent case matters because _upsert_transfer then leaves the record's flag
// as it was.
std::optional<bool> _given_flag(const nlohmann::json& payload, std::string_view key) {
    const nlohmann::json* value = json_member(payload, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    return !is_empty_like(value);
}

// Counts a number member only when it is given and not empty text.
void _set_count(std::optional<std::int64_t>& field, const std::optional<nlohmann::json>& value) {
    // An event that leaves out a figure must not wipe it: with a size of 500 on record, an update
    // without a size keeps the 500.
    if (value && !(value->is_string() && value->get<std::string>().empty())) {
        field = safe_int(*value, 0);
    }
}

}  // namespace

void VelorinApp::_setup_transfers_panel() {
    // The view does not take ownership of a column delegate; the tree passed as its parent is what
    // deletes it.
    transfer_tree->setItemDelegateForColumn(PROGRESS_COLUMN,
                                            new TransferProgressDelegate(transfer_tree));
    connect(transfer_tree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        _run_command([&] { _open_transfer_from_event(item); });
    });
    // The click handler copies the method pointer, because this helper and its parameters are gone
    // by the time a button is clicked.
    const auto command = [this](QPushButton* button, void (VelorinApp::*method)()) {
        connect(button, &QPushButton::clicked, this,
                [this, method] { _run_command([this, method] { (this->*method)(); }); });
    };
    command(cancel_transfer_button, &VelorinApp::_cancel_selected_transfer);
    command(retry_transfer_button, &VelorinApp::_retry_selected_transfer);
    command(show_file_button, &VelorinApp::_open_selected_transfer);
    command(clear_done_button, &VelorinApp::_clear_completed_transfers);
    command(browse_save_dir_button, &VelorinApp::_browse_save_dir);
    command(open_save_dir_button, &VelorinApp::_open_download_folder);

    mark_transfer_failed_hook = [this](const nlohmann::json& payload) {
        _mark_transfer_failed(payload);
    };
    transfer_log_hook = [this](const nlohmann::json& payload, const std::string& text) {
        return _note_transfer_line(payload, text);
    };
    // A clock that is already set is kept. One must be in place before the first row is drawn,
    // since _render_transfer_row calls it without checking.
    if (!transfer_clock_) {
        transfer_clock_ = monotonic_now;
    }
    // Stalled rows change without any event, so they are looked at once a second.
    connect(&stall_timer_, &QTimer::timeout, this, [this] { _refresh_stalled_rows(); });
    stall_timer_.start(1000);
    _on_event("file_offer", [this](const nlohmann::json& payload, const std::string&) {
        _handle_file_offer(payload);
    });
    _on_event("transfer", [this](const nlohmann::json& payload, const std::string& text) {
        _update_transfer_progress(payload);
        progress->setText(_q(text));
    });
    _on_event("received", [this](const nlohmann::json& payload, const std::string& text) {
        progress->clear();
        TransferUpdate update;
        update.filename = member_text(payload, "filename");
        update.direction = "Receive";
        update.status = "Received";
        // Set outright, because the last progress event may have left the row below 100.
        update.percent = 100;
        update.size = _given(payload, "size");
        update.path = member_text(payload, "path");
        _upsert_transfer(member_text(payload, "id"), update);
        _append_file(peer_name, text);
    });
    _on_event("cancelled", [this](const nlohmann::json& payload, const std::string& text) {
        progress->clear();
        TransferUpdate update;
        update.filename = member_text(payload, "filename");
        update.direction = transfer_direction(payload);
        const std::optional<bool> by_peer = _given_flag(payload, "by_peer");
        // Without a by_peer member the cancellation is shown as a plain one, not as the peer's.
        update.status = by_peer.value_or(false) ? "Canceled by peer" : "Canceled";
        if (const std::optional<bool> retryable = _given_flag(payload, "retryable")) {
            // The flag is stored inverted: retryable false sets chunks_gone, which makes
            // _retry_selected_transfer refuse the row. If the member is missing, the earlier value
            // stands.
            update.chunks_gone = !*retryable;
        }
        update.size = _given(payload, "size");
        update.rate_bps = 0;
        update.eta_seconds = 0;
        _upsert_transfer(member_text(payload, "id"), update);
        _append_system(text);
    });
}

// Merges a partial update into the record of this id, creating the record if it is new, and
// redraws the row. Empty text and absent values mean unchanged, so callers fill in only what they
// know, and no update can blank a text field. Without an id there is nothing to file the update
// under, so it is dropped.
void VelorinApp::_upsert_transfer(const std::string& transfer_id, const TransferUpdate& update) {
    if (transfer_id.empty()) {
        return;
    }
    // Indexing adds a blank record for a new id. The merge works on a copy, so the stored record
    // takes all the changes at once.
    TransferRecord record = transfers[transfer_id];
    const auto set_text = [](std::string& field, const std::string& value) {
        if (!value.empty()) {
            field = value;
        }
    };
    set_text(record.filename, update.filename);
    set_text(record.direction, update.direction);
    set_text(record.status, update.status);
    set_text(record.path, update.path);
    if (update.percent) {
        // Keeps the percentage within 0 to 100: 130 is stored as 100 and -5 as 0.
        record.percent = std::clamp<std::int64_t>(*update.percent, 0, 100);
    }
    _set_count(record.size, update.size);
    _set_count(record.bytes_done, update.bytes_done);
    _set_count(record.rate_bps, update.rate_bps);
    _set_count(record.eta_seconds, update.eta_seconds);
    if (update.resumable) {
        record.resumable = *update.resumable;
    }
    if (update.chunks_gone) {
        record.chunks_gone = *update.chunks_gone;
    }
    // Progress ends any wait that _note_transfer_line recorded, so the two are updated together.
    // Updates without a progress time, such as a change to Canceling, leave both alone.
    if (update.progressed_at) {
        record.last_progress_at = update.progressed_at;
        record.waiting_for.clear();
    }
    // Checked after the merge, so that a finished row shows neither an older rate nor one that
    // came with this same update.
    if (is_finished_status(record.status)) {
        record.rate_bps = 0;
        record.eta_seconds = 0;
    }
    transfers[transfer_id] = record;
    _render_transfer_row(transfer_id, record);
}

// Draws the row from the record and the current time. Whether a transfer has stalled is worked out
// here and not stored, so an unchanged record can look different a few seconds later;
// _refresh_stalled_rows depends on that.
void VelorinApp::_render_transfer_row(const std::string& transfer_id,
                                      const TransferRecord& record) {
    const RowActivity activity =
        row_activity(record.status, record.waiting_for, record.last_progress_at, transfer_clock_());
    // Speed and remaining time are blanked together when the activity says so. The record keeps
    // its figures.
    const auto shown = [&](const std::optional<std::int64_t>& value) {
        return activity.shows_rate ? _number_or_null(value) : nlohmann::json();
    };
    const QStringList cells = {
        _q(record.filename.empty() ? "File" : record.filename),
        _q(record.direction),
        _q(activity.status_text),
        _q(format_percent(_number_or_null(record.percent))),
        _q(format_bytes(static_cast<double>(record.size.value_or(0)))),
        _q(format_speed(shown(record.rate_bps))),
        _q(format_eta(shown(record.eta_seconds))),
    };
    // A reference into the map: a new id starts as a null pointer, and the item created below is
    // stored through it.
    QTreeWidgetItem*& row = transfer_rows_[transfer_id];
    if (row == nullptr) {
        row = new QTreeWidgetItem;
        // The only link from a row back to its record; _selected_transfer_id reads it from the
        // same column and role.
        row->setData(0, Qt::UserRole, _q(transfer_id));
        transfer_tree->insertTopLevelItem(0, row);
    }
    const QString notes = _q(record.notes.text());
    for (int column = 0; column < cells.size(); ++column) {
        row->setText(column, cells[column]);
        row->setToolTip(column, notes);
    }
    // The delegate gets the bare number beside the formatted text. An unknown percentage is passed
    // as an invalid QVariant, which differs from 0.
    row->setData(PROGRESS_COLUMN, TransferProgressDelegate::PERCENT_ROLE,
                 record.percent ? QVariant(static_cast<int>(*record.percent)) : QVariant());
}

// Stores the offer for a later retry, shows it as a row, then downloads or declines it. The choice
// comes from the automatic download box or, failing that, from the user.
void VelorinApp::_handle_file_offer(const nlohmann::json& payload) {
    const nlohmann::json* offer_member = json_member(payload, "offer");
    // A missing or malformed offer becomes an empty object, so the lookups below fall back to
    // their defaults.
    const nlohmann::json offer = offer_member != nullptr && offer_member->is_object()
                                     ? *offer_member
                                     : nlohmann::json::object();
    const std::string file_id = member_text(offer, "file_id");
    if (!file_id.empty()) {
        transfer_offers[file_id] = offer;
    }
    const std::string filename = member_text_or(offer, "filename", "file");
    _ask_attention(offer_attention(peer_name, filename));
    const nlohmann::json* size_member = json_member(offer, "size");
    std::int64_t size = 0;
    // No size, or a null one, is shown as 0. A size that is present but not a number throws here,
    // before a row is made or the user is asked.
    if (size_member != nullptr && !size_member->is_null()) {
        const std::optional<std::int64_t> converted = optional_int(size_member);
        if (!converted) {
            throw std::runtime_error("The file offer for " + filename + " has no valid size.");
        }
        size = *converted;
    }
    const std::string size_text = format_bytes(static_cast<double>(size));

    TransferUpdate offered;
    offered.filename = filename;
    offered.direction = "Receive";
    offered.status = "Offered";
    offered.percent = 0;
    offered.size = size;
    // Done before the question, so the row is already visible while the dialog waits for an
    // answer.
    _upsert_transfer(file_id, offered);
    _append_file(peer_name, "Offered " + filename + " (" + size_text + ")");

    bool accept = auto_download_check->isChecked() && session();
    if (!accept) {
        // Modal: later events wait in the queue until the user answers.
        accept = dialogs->ask_yes_no(
                     this, QStringLiteral("Incoming file"),
                     QStringLiteral("Download %1 (%2)?").arg(_q(filename), _q(size_text))) &&
                 session();
    }
    TransferUpdate decided;
    if (accept) {
        // On false, _download_offer has already marked the row as failed, and Queued must not
        // cover that.
        if (_download_offer(offer)) {
            decided.status = "Queued";
            _upsert_transfer(file_id, decided);
        }
        return;
    }
    decided.status = "Declined";
    _upsert_transfer(file_id, decided);
    if (auto running = session()) {
        running->decline_file(offer);
    }
}

// Starts the download into the folder now in the entry field, for new offers and retries alike.
// The caller must have made sure that a session exists. Returns false if the folder is refused,
// after reporting it; exceptions other than InputError pass through to the caller.
bool VelorinApp::_download_offer(const nlohmann::json& offer) {
    std::filesystem::path folder;
    try {
        folder = download_folder(save_dir_entry->text().toStdString());
    } catch (const InputError& refused) {
        // Not declined: the offer stays for Retry once the folder is fixed.
        TransferUpdate failed;
        failed.status = "Failed";
        _upsert_transfer(member_text(offer, "file_id"), failed);
        _append_system(refused.what(), "error");
        return false;
    }
    // The session's events are queued, so the caller's "Queued" still comes first.
    session()->download_offer(offer, folder);
    return true;
}

void VelorinApp::_update_transfer_progress(const nlohmann::json& payload) {
    const std::string direction = transfer_direction(payload);
    const nlohmann::json* percent_member = json_member(payload, "percent");
    // A missing percentage counts as 0 and is written to the row, unlike the members read with
    // _given below, which then stay unchanged.
    const std::int64_t percent = percent_member != nullptr ? safe_int(*percent_member, 0) : 0;
    const std::string filename = member_text(payload, "filename");
    TransferUpdate update;
    update.filename = filename;
    update.direction = direction;
    update.status = transfer_status(member_text(payload, "text"), filename, direction, percent);
    update.percent = percent;
    update.size = _given(payload, "size");
    update.bytes_done = _given(payload, "bytes_done");
    update.rate_bps = _given(payload, "rate_bps");
    update.eta_seconds = _given(payload, "eta_seconds");
    // The stamp that row_activity later compares with the current time. It also clears the reason
    // for waiting.
    update.progressed_at = transfer_clock_();
    _upsert_transfer(member_text(payload, "id"), update);
}

// Adds a log line to the notes of the transfer it belongs to. Returns true only if the line was
// noted and needs nobody to act; an unknown id, empty text or a line that needs a person gives
// false, though the last of these is noted as well.
bool VelorinApp::_note_transfer_line(const nlohmann::json& payload, const std::string& text) {
    const auto record = transfers.find(member_text(payload, "id"));
    if (record == transfers.end() || text.empty()) {
        return false;
    }
    const QTime now = clock_();
    record->second.notes.add(format_clock_time(now.hour(), now.minute()), text);
    // A line that names no wait leaves an earlier reason standing; only new progress clears it.
    if (std::string waiting = line_waits_for(text); !waiting.empty()) {
        record->second.waiting_for = std::move(waiting);
    }
    _render_transfer_row(record->first, record->second);
    return !transfer_line_needs_person(text);
}

void VelorinApp::_refresh_stalled_rows() {
    // Redrawing a row whose cells stay the same changes nothing on the screen.
    for (const auto& [id, record] : transfers) {
        // Rows that have never progressed, such as fresh offers, have no time to measure a stall
        // from.
        if (record.last_progress_at && !is_finished_status(record.status)) {
            _render_transfer_row(id, record);
        }
    }
}

void VelorinApp::_mark_transfer_failed(const nlohmann::json& payload) {
    const std::string id = member_text(payload, "id");
    if (id.empty()) {
        return;
    }
    // No percentage is set, so the bar stays where the transfer stopped.
    TransferUpdate update;
    update.filename = member_text(payload, "filename");
    update.direction = transfer_direction(payload);
    update.status = "Failed";
    update.size = _given(payload, "size");
    update.bytes_done = _given(payload, "bytes_done");
    update.resumable = _given_flag(payload, "resumable");
    _upsert_transfer(id, update);
}

// Gives the first row if several are selected, and empty text if none is.
std::string VelorinApp::_selected_transfer_id() const {
    const QList<QTreeWidgetItem*> selected = transfer_tree->selectedItems();
    if (selected.isEmpty()) {
        return {};
    }
    return selected.front()->data(0, Qt::UserRole).toString().toStdString();
}

void VelorinApp::_open_transfer_from_event(QTreeWidgetItem* item) {
    if (item == nullptr) {
        return;
    }
    // The item is selected first because _open_selected_transfer works from the selection, not
    // from an argument.
    transfer_tree->setCurrentItem(item);
    item->setSelected(true);
    _open_selected_transfer();
}

void VelorinApp::_open_selected_transfer() {
    const std::string id = _selected_transfer_id();
    if (id.empty()) {
        dialogs->info(this, QStringLiteral("Show file"),
                      QStringLiteral("Select a received transfer first."));
        return;
    }
    const TransferRecord& record = transfers[id];
    std::error_code ignored;
    // With the error code overload, a path that cannot be checked counts as absent and does not
    // throw. An incoming transfer then opens the download folder, while an outgoing one gets a
    // message.
    if (!record.path.empty() && std::filesystem::exists(path_from_text(record.path), ignored)) {
        _show_in_file_manager(record.path);
    } else if (record.direction == "Receive") {
        _open_download_folder();
    } else {
        dialogs->info(this, QStringLiteral("Show file"),
                      QStringLiteral("That transfer does not have a local received file."));
    }
}

void VelorinApp::_cancel_selected_transfer() {
    const std::string id = _selected_transfer_id();
    if (id.empty()) {
        dialogs->info(this, QStringLiteral("Cancel transfer"),
                      QStringLiteral("Select an active transfer first."));
        return;
    }
    if (is_finished_status(transfers[id].status)) {
        dialogs->info(this, QStringLiteral("Cancel transfer"),
                      QStringLiteral("That transfer is already finished."));
        return;
    }
    if (auto running = session()) {
        running->cancel_transfer(id);
    }
    // When the id is handled as a folder, the row is not set to Canceling here.
    if (_cancel_folder(id)) {
        progress->setText(QStringLiteral("Canceling selected transfer."));
        return;
    }
    // Shown at once, without waiting for the session; a later cancelled event replaces this
    // status.
    TransferUpdate update;
    update.status = "Canceling";
    update.rate_bps = 0;
    update.eta_seconds = 0;
    _upsert_transfer(id, update);
    progress->setText(QStringLiteral("Canceling selected transfer."));
}

void VelorinApp::_retry_selected_transfer() {
    const std::string id = _selected_transfer_id();
    const auto refuse = [this](const char* text) {
        dialogs->info(this, QStringLiteral("Retry transfer"), QString::fromUtf8(text));
    };
    if (id.empty()) {
        refuse("Select a received transfer first.");
        return;
    }
    // Asked before the checks below, which concern single incoming files and would otherwise
    // decide for folders too.
    if (_retry_folder(id)) {
        return;
    }
    const TransferRecord& record = transfers[id];
    if (record.direction != "Receive") {
        refuse("Only incoming file transfers can be retried.");
        return;
    }
    // These are compared with the stored status, not with the text in the row, so a stalled
    // download still counts as Downloading and is refused. Failed, Canceled, Declined and Offered
    // get past this check.
    for (const char* busy :
         {"Queued", "Received", "Resuming", "Canceling", "Verifying", "Downloading"}) {
        if (record.status == busy) {
            refuse("That transfer is not ready to retry.");
            return;
        }
    }
    if (record.chunks_gone) {
        refuse("The file is no longer on the relay: ask the sender to send it again.");
        return;
    }
    const auto offer = transfer_offers.find(id);
    // Both are needed: the offer says what to fetch, and _download_offer relies on a session being
    // there.
    if (offer == transfer_offers.end() || !session()) {
        refuse("The original file offer is no longer available.");
        return;
    }
    if (!_download_offer(offer->second)) {
        return;
    }
    TransferUpdate update;
    update.status = "Queued";
    // Clears the figures left from the previous attempt.
    update.rate_bps = 0;
    update.eta_seconds = 0;
    _upsert_transfer(id, update);
    progress->setText(QStringLiteral("Retrying selected transfer."));
}

void VelorinApp::_clear_completed_transfers() {
    // The loop has no step of its own: a kept record advances the iterator, and an erased one
    // hands back the next.
    for (auto record = transfers.begin(); record != transfers.end();) {
        if (!is_finished_status(record->second.status)) {
            ++record;
            continue;
        }
        if (const auto row = transfer_rows_.find(record->first); row != transfer_rows_.end()) {
            // Deleting the item also takes it out of the tree. Its map entry must go too, or a
            // later update for this id would use a dangling pointer.
            delete row->second;
            transfer_rows_.erase(row);
        }
        // The record is erased last, because its key is used to clear the other maps.
        transfer_offers.erase(record->first);
        folders_.erase(record->first);
        record = transfers.erase(record);
    }
}

void VelorinApp::_browse_save_dir() {
    const QString current = save_dir_entry->text();
    const QString start =
        current.isEmpty() ? QString::fromStdString(path_text(home_folder())) : current;
    const std::optional<QString> chosen = dialogs->choose_folder(this, QString(), start);
    if (!chosen) {
        return;
    }
    save_dir_entry->setText(*chosen);
    // Reached only when a folder was chosen; canceling the dialog leaves both the field and the
    // settings alone.
    _remember_settings();
}

void VelorinApp::_open_download_folder() {
    std::filesystem::path folder;
    try {
        folder = download_folder(save_dir_entry->text().toStdString());
    } catch (const InputError& refused) {
        _append_system(refused.what(), "error");
        return;
    }
    std::error_code failed;
    // The error code is what counts: create_directories also returns false when the folder already
    // exists, which is no failure here.
    std::filesystem::create_directories(folder, failed);
    if (failed) {
        _append_system(
            "Could not create the download folder " + path_text(folder) + ": " + failed.message(),
            "error");
        return;
    }
    _open_path(path_text(folder));
}

void VelorinApp::_open_path(const std::string& path) {
    // A failure ends as an error line in the chat log; the callers are not told.
    if (!dialogs->open_path(_q(path))) {
        _append_system("Could not open " + path + ": " + NO_OPENER, "error");
    }
}

void VelorinApp::_show_in_file_manager(const std::string& path) {
    std::error_code failed;
    const std::filesystem::path absolute = std::filesystem::absolute(path_from_text(path), failed);
    std::filesystem::path resolved =
        failed ? path_from_text(path) : std::filesystem::weakly_canonical(absolute, failed);
    if (failed) {
        resolved = absolute;
    }
    if (!dialogs->reveal_file(_q(path_text(resolved)))) {
        _append_system(
            "Could not show " + path_text(resolved) + " in the file manager: " + NO_OPENER,
            "error");
    }
}

}  // namespace velorin
