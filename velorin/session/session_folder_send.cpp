// SPDX-License-Identifier: Apache-2.0
// Sending folders: the walk, one file transfer after another, and the folder's own events.

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>

#include "velorin/files/folder_walk.hpp"
#include "velorin/files/safe_filename.hpp"
#include "velorin/session/session.hpp"

namespace velorin {

namespace fs = std::filesystem;

void add_folder_members(nlohmann::json& payload, const FolderMember& member) {
    payload["folder_id"] = member.folder_id;
    payload["folder"] = member.folder_name;
    payload["relative_path"] = member.relative_path;
    payload["folder_files"] = member.folder_files;
    payload["folder_size"] = member.folder_size;
}

void SecureSession::send_folder(const fs::path& folder) {
    if (const std::optional<std::string> failure =
            _run_detached([this, folder] { _send_folder_worker(folder); })) {
        _emit("error", {{"text", "Folder send failed: " + *failure}});
    }
}

void SecureSession::_send_folder_worker(const fs::path& folder) {
    if (!keys()) {
        _emit("error", {{"text", "Pair with your peer before sending a folder."}});
        return;
    }
    FolderMember member;
    member.folder_id = new_file_id();
    const TransferRun run = begin_transfer_run(member.folder_id);
    member.folder_run = run.number;
    member.folder_name = path_text(folder.filename());
    std::int64_t sent = 0;
    const auto event = [&](nlohmann::json members) {
        nlohmann::json payload = {{"id", member.folder_id},
                                  {"folder_id", member.folder_id},
                                  {"direction", "send"},
                                  {"filename", member.folder_name},
                                  {"files", member.folder_files},
                                  {"size", member.folder_size},
                                  {"files_sent", sent}};
        payload.update(members);
        return payload;
    };
    try {
        FolderWalk walk(folder, [this](const std::string& line) {
            _emit("log", {{"text", line}});
        });
        member.folder_name = walk.top_name();
        const FolderSummary summary = summarize_folder(folder);
        member.folder_files = summary.files;
        member.folder_size = summary.bytes;
        if (summary.files == 0) {
            _emit("folder", event({{"state", "empty"},
                                   {"text", "Folder " + member.folder_name +
                                                " has no files: nothing was sent."}}));
            end_transfer_run(run);
            return;
        }
        _emit("folder", event({{"state", "started"},
                               {"text", "Sending folder " + member.folder_name + ": " +
                                            std::to_string(summary.files) + " file(s), " +
                                            std::to_string(summary.bytes) + " bytes."}}));
        std::int64_t failed = 0;
        // Files whose chunks are all uploaded wait here for the receiver to acknowledge them,
        // while the next files go: a small file's round trips overlap with the next ones'.
        std::deque<UnacknowledgedSend> unacknowledged;
        bool declined = false;
        const auto count = [&](SendOutcome outcome) {
            // A file cancelled by itself was declined by the receiver: the folder is, too.
            declined = declined || outcome == SendOutcome::cancelled;
            if (outcome == SendOutcome::sent || outcome == SendOutcome::failed)
                (outcome == SendOutcome::sent ? sent : failed) += 1;
        };
        // Settles the oldest waiting files, all of them while more than `keep` wait, and the
        // ones already acknowledged in any case.
        const auto settle = [&](std::size_t keep) {
            while (!unacknowledged.empty() &&
                   (unacknowledged.size() > keep || _all_acknowledged(unacknowledged.front()))) {
                count(_settle_send(unacknowledged.front()));
                unacknowledged.pop_front();
            }
        };
        try {
            // One file at a time: a folder of any size has one offer and one chunk in flight,
            // besides the acknowledgements still to come.
            while (const std::optional<FolderFile> file = walk.next()) {
                raise_if_cancelled(run);
                settle(MAX_UNACKNOWLEDGED_FOLDER_FILES - 1);
                if (declined)
                    throw TransferCancelled("");
                member.relative_path = file->relative_path;
                count(_send_file_worker(file->path, &member, &unacknowledged));
                if (declined)
                    throw TransferCancelled("");
            }
            settle(0);
        } catch (...) {
            settle(0);  // each ends as its own cancel or failure says
            throw;
        }
        if (declined)
            throw TransferCancelled("");
        if (failed > 0) {
            throw std::runtime_error(std::to_string(failed) + " of " +
                                     std::to_string(sent + failed) + " file(s) could not be sent.");
        }
        _emit("folder", event({{"state", "sent"},
                               {"text", "Sent folder " + member.folder_name + ": " +
                                            std::to_string(sent) + " file(s)."}}));
    } catch (const TransferCancelled&) {
        const std::string after = " after " + std::to_string(sent) + " file(s)";
        if (cancel_cause(run) == CancelCause::peer_left) {
            _emit("cancelled", event({{"text", "Stopped sending folder " + member.folder_name +
                                                   after + ": " + _peer_name() + " left."},
                                      {"peer_left", true}}));
        } else {
            _emit("cancelled",
                  event({{"text", "Canceled sending folder " + member.folder_name + after + "."}}));
        }
    } catch (const std::exception& error) {
        _emit("error", event({{"text", std::string("Folder send failed: ") + error.what()}}));
    }
    end_transfer_run(run);
}

}  // namespace velorin
