// SPDX-License-Identifier: Apache-2.0
#include "client_gui/window/transfer_folders.hpp"

#include <QString>

#include "client_gui/logic/formatting.hpp"
#include "client_gui/logic/transfer_status.hpp"
#include "client_gui/window/panel_host.hpp"
#include "client_gui/window/transfers_panel.hpp"
#include "velorin/common/lenient_json.hpp"
#include "velorin/session/folder_offer.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

// A folder's own event (sent by the sending session), not one of its files'.
bool _is_folder_outcome(const std::string& type, const nlohmann::json& payload) {
    // A filled relative_path marks an event about one file of the folder; take_event leaves that
    // to its last branch.
    return (type == "cancelled" || type == "error") &&
           !is_empty_like(json_member(payload, "folder_id")) &&
           is_empty_like(json_member(payload, "relative_path"));
}

// "Sending folder Album: 12 files (2.4 MB)." from the folder's figures.
std::string _sending_line(const nlohmann::json& payload) {
    // The member is looked up before payload["files"] is read, because operator[] on a const JSON
    // object must not be given a missing key. A missing or unusable figure counts as 0.
    const std::int64_t files = safe_int(json_member(payload, "files") ? payload["files"] : 0, 0);
    const std::int64_t size = safe_int(json_member(payload, "size") ? payload["size"] : 0, 0);
    // Just a count of 1 takes the singular: 0 gives "0 files (", 1 gives "1 file (".
    return "Sending folder " + member_text(payload, "filename") + ": " + std::to_string(files) +
           (files == 1 ? " file (" : " files (") + format_bytes(static_cast<double>(size)) + ").";
}

}  // namespace

// Sorts an event into one of four cases: an offer for a file, news of the whole folder, the
// folder's own end, or news of one of its files. A false return means that nothing was changed
// here and the caller should treat the event as a single file's.
bool TransferFolders::take_event(const std::string& type, const nlohmann::json& payload) {
    if (type == "file_offer") {
        const nlohmann::json* offer = json_member(payload, "offer");
        if (offer == nullptr || !offer->is_object())
            return false;
        // The folder is named inside the offer, not in the payload around it, so the offer is what
        // gets examined.
        const std::optional<std::string> folder = folder_of_file_event(*offer);
        if (folder)
            _take_offer(*folder, *offer);
        return folder.has_value();
    }
    if (type == "folder") {
        const std::string folder_id = member_text(payload, "folder_id");
        const std::string state = member_text(payload, "state");
        host_.write_line(state == "started" ? _sending_line(payload)
                                            : member_text(payload, "text"));
        // An empty folder, or an event without an ID, gets its line in the chat but no record and
        // no row.
        if (state == "empty" || folder_id.empty())
            return true;
        // The first event of a folder creates its record here; later ones find the same record.
        FolderRecord& record = folders_[folder_id];
        record.direction = "Send";
        // A state other than "sent" reads as "Preparing"; the events of the files then move the
        // status on.
        record.status = state == "sent" ? "Sent" : "Preparing";
        // Renames the figures to the member names that the progress takes for a folder: "filename"
        // becomes "folder", "files" becomes "folder_files", "size" becomes "folder_size".
        record.progress.update(
            type,
            {{"folder", member_text(payload, "filename")},
             {"folder_files", json_member(payload, "files") ? payload["files"] : 0},
             {"folder_size", json_member(payload, "size") ? payload["size"] : 0}},
            monotonic_now());
        _show_row(folder_id);
        return true;
    }
    // Tested before the general file case below, so that the end of the whole folder is not
    // counted as the end of one file.
    if (_is_folder_outcome(type, payload)) {
        const std::string folder_id = member_text(payload, "folder_id");
        FolderRecord& record = folders_[folder_id];
        record.direction = "Send";
        record.status = type == "cancelled" ? "Canceled" : "Failed";
        if (type == "error") {
            host_.show_needs_attention();
            host_.write_line("Error: " + member_text(payload, "text"), "error");
        } else {
            host_.clear_progress();
            host_.write_line(member_text(payload, "text"));
        }
        _show_row(folder_id);
        return true;
    }
    const std::optional<std::string> folder = folder_of_file_event(payload);
    if (folder)
        _take_file_event(*folder, type, payload);
    return folder.has_value();
}

// Handles one file's offer within a folder. The first offer puts the question and stores the
// answer in the record; later offers of the folder skip the question and follow that answer.
void TransferFolders::_take_offer(const std::string& folder_id, const nlohmann::json& offer) {
    const std::string file_id = member_text(offer, "file_id");
    // Kept whatever the answer is, because retry() fetches the offer from the panel again by its
    // file ID.
    panel_.keep_offer(offer);
    FolderRecord& record = folders_[folder_id];
    record.direction = "Receive";
    nlohmann::json members = {{"id", file_id}};
    add_offer_folder_members(members, offer);
    record.progress.update("file_offer", members, monotonic_now());
    // Tests whether an answer exists, not what it was: accepted is an optional, and a stored "no"
    // also skips this block.
    if (!record.accepted) {
        const FolderFigures figures = record.progress.figures(monotonic_now());
        const std::string what = figures.name + " (" + std::to_string(figures.files) + " files, " +
                                 format_bytes(static_cast<double>(figures.size)) + ")";
        host_.ask_attention(offer_attention(host_.peer_name(), figures.name));
        host_.write_file_line(host_.peer_name(), "Offered folder " + what);
        record.status = "Offered";
        _show_row(folder_id);
        // Automatic download counts as a yes only while a session runs; otherwise the person is
        // asked.
        bool accept = host_.auto_download() && host_.shared().session();
        if (!accept) {
            // Once for the whole folder: its later offers follow this answer.
            accept = host_.dialogs().ask_yes_no(
                         panel_.window(), QStringLiteral("Incoming folder"),
                         QStringLiteral("Download folder %1?").arg(QString::fromStdString(what))) &&
                     host_.shared().session();
        }
        // The session is looked at again after the dialog, so a yes given after it ended is stored
        // as a no. From here on accepted has a value, which the dereferences below rely on.
        record.accepted = accept;
        if (!accept)
            record.status = "Declined";
    }
    // Three outcomes: the download starts and the file becomes active; the folder was refused and
    // the peer is told; or the answer was yes but the download could not start, in which case the
    // offer is not declined.
    if (*record.accepted && host_.shared().session() && panel_.download_offer(offer)) {
        record.active_files.insert(file_id);
        if (record.status == "Offered")
            record.status = "Queued";
    } else if (auto running = host_.shared().session(); running && !*record.accepted) {
        running->decline_file(offer);
    }
    _show_row(folder_id);
}

// Folds one file's event into the folder's record. The progress is updated first, since the
// folder's status is worked out from its figures, and the row is redrawn last.
void TransferFolders::_take_file_event(const std::string& folder_id, const std::string& type,
                                       const nlohmann::json& payload) {
    FolderRecord& record = folders_[folder_id];
    // A direction already known is kept; the payload is asked just for a folder first seen through
    // this event.
    if (record.direction.empty())
        record.direction = transfer_direction(payload);
    record.progress.update(type, payload, monotonic_now());
    const std::string file_id = member_text(payload, "id");
    const std::string text = member_text(payload, "text");
    std::string file_status;
    switch (file_event_end(type, payload)) {
        case FileEnd::none:
            if (type == "transfer") {
                // Progress also marks the file as active, which covers sent files, since those do
                // not pass through _take_offer.
                record.active_files.insert(file_id);
                file_status =
                    transfer_status(text, member_text(payload, "filename"), record.direction,
                                    optional_int(json_member(payload, "percent")).value_or(0));
                host_.show_progress(QString::fromStdString(text));
            }
            break;
        case FileEnd::done:
            record.active_files.erase(file_id);
            // The first received file settles the folder's path, worked out from where the file
            // was saved and its place within the folder. Later files leave it as it is.
            if (type == "received" && record.path.empty()) {
                record.path = received_top_folder(member_text(payload, "path"),
                                                  member_text(payload, "relative_path"));
            }
            break;
        case FileEnd::failed:
            record.active_files.erase(file_id);
            // Just incoming files are noted for Retry, because a retry needs an offer from the
            // peer.
            if (record.direction == "Receive")
                record.retry_files.push_back(file_id);
            if (type == "error") {
                host_.show_needs_attention();
                host_.write_line("Error: " + text, "error");
            }
            break;
    }
    // With three active files, a cancelled folder reads "Canceling" through the first two ends and
    // becomes "Canceled" on the third. This comes before folder_status so that it works from the
    // settled state.
    if (record.status == "Canceling" && record.active_files.empty())
        record.status = "Canceled";
    record.status = folder_status(record, record.progress.figures(monotonic_now()), file_status);
    // The announced flag keeps further events of a finished folder from writing the line again.
    if (record.status == "Received" && !record.announced) {
        record.announced = true;
        host_.clear_progress();
        const FolderFigures figures = record.progress.figures(monotonic_now());
        host_.write_file_line(host_.peer_name(), "Received folder " + figures.name + ": " +
                                                     std::to_string(figures.files_done) +
                                                     " files -> " + record.path);
    }
    _show_row(folder_id);
}

void TransferFolders::_show_row(const std::string& folder_id) {
    const FolderRecord& record = folders_[folder_id];
    const FolderFigures figures = record.progress.figures(monotonic_now());
    TransferUpdate update;
    update.filename = folder_row_name(figures);
    update.direction = record.direction;
    update.status = record.status;
    update.path = record.path;
    update.percent = figures.percent;
    update.size = figures.size;
    update.bytes_done = figures.bytes_done;
    update.rate_bps = figures.rate_bps;
    update.eta_seconds = figures.eta_seconds;
    // The order matters: upsert creates the row that set_row_tooltip needs, and it also writes a
    // tooltip of its own, which the folder's then replaces.
    panel_.upsert(folder_id, update);
    panel_.set_row_tooltip(folder_id, QString::fromStdString(folder_tooltip(figures)));
}

bool TransferFolders::cancel(const std::string& id) {
    const auto folder = folders_.find(id);
    if (folder == folders_.end())
        return false;
    FolderRecord& record = folder->second;
    // A sending folder's own run stops its files; a receiving one has a download per file,
    // and the offers still to come are declined.
    if (auto running = host_.shared().session(); running && record.direction == "Receive") {
        // Cancelling leaves active_files as it is; a file is taken out when its own end arrives in
        // _take_file_event.
        for (const std::string& file_id : record.active_files)
            running->cancel_transfer(file_id);
    }
    // Stored as a refusal, so _take_offer declines the folder's later offers without asking.
    record.accepted = false;
    // A receiving folder with nothing under way is "Canceled" at once. With files still running,
    // or when sending, it stays "Canceling" until their ends or the folder's outcome arrive.
    record.status =
        record.active_files.empty() && record.direction == "Receive" ? "Canceled" : "Canceling";
    _show_row(id);
    return true;
}

// Has three kinds of answer: none for an ID that is no folder's, a reason when Retry is blocked,
// and an empty text when it can go ahead. The panel relies on the difference between none and
// empty.
std::optional<std::string> TransferFolders::retry_blocker(const std::string& id) const {
    const auto folder = folders_.find(id);
    if (folder == folders_.end()) {
        return std::nullopt;
    }
    const FolderRecord& record = folder->second;
    if (record.direction != "Receive") {
        return std::string("Only incoming file transfers can be retried.");
    }
    if (!record.active_files.empty()) {
        return std::string("That transfer is not ready to retry.");
    }
    if (record.retry_files.empty() || !host_.shared().session()) {
        return std::string("The original file offer is no longer available.");
    }
    return std::string();
}

// True means that the ID was handled here, including a refusal already shown in a dialog. A
// sending folder gives false, and the panel then shows the reason from retry_blocker.
bool TransferFolders::retry(const std::string& id) {
    const auto folder = folders_.find(id);
    if (folder == folders_.end() || folder->second.direction != "Receive")
        return false;
    FolderRecord& record = folder->second;
    const auto refuse = [this](const char* text) {
        host_.dialogs().info(panel_.window(), QStringLiteral("Retry transfer"),
                             QString::fromUtf8(text));
    };
    if (!record.active_files.empty()) {
        refuse("That transfer is not ready to retry.");
        return true;
    }
    if (record.retry_files.empty() || !host_.shared().session()) {
        refuse("The original file offer is no longer available.");
        return true;
    }
    // Replaces an earlier no or a cancel, so offers of this folder that arrive later are
    // downloaded too.
    record.accepted = true;
    record.status = "Queued";
    record.progress.forget_failures();
    for (const std::string& file_id : record.retry_files) {
        const nlohmann::json* offer = panel_.offer(file_id);
        if (offer != nullptr && panel_.download_offer(*offer))
            record.active_files.insert(file_id);
    }
    // The list starts afresh; a file that fails again is added back by _take_file_event.
    record.retry_files.clear();
    host_.show_progress(QStringLiteral("Retrying selected transfer."));
    _show_row(id);
    return true;
}

}  // namespace velorin
