// SPDX-License-Identifier: Apache-2.0
#include "velorin/session/folder_progress.hpp"

#include <algorithm>

#include "velorin/common/lenient_json.hpp"

namespace velorin {

// Adds up the events of a folder's files into figures for the whole folder. file_event_end()
// decides whether an event ends its file; update() then moves that file from active_ into the done
// or failed count, or else refreshes its bytes. figures() changes nothing: it adds the bytes of
// the active files to the finished ones and derives percent, rate and remaining time. The totals
// for files and size only grow, lifted by claims and by what was counted.
std::optional<std::string> folder_of_file_event(const nlohmann::json& payload) {
    if (!payload.is_object() || is_empty_like(json_member(payload, "relative_path")) ||
        is_empty_like(json_member(payload, "folder_id")))
        return std::nullopt;
    return member_text(payload, "folder_id");
}

FileEnd file_event_end(const std::string& type, const nlohmann::json& payload) {
    if (type == "received")
        return FileEnd::done;
    if (type == "error" || type == "cancelled")
        return FileEnd::failed;
    // A sent file is recognized by the wording of its text, so the event that reports it must keep
    // starting with "Sent ", or the file stays active here.
    const bool sent = type == "transfer" && member_text(payload, "direction") == "send" &&
                      member_text(payload, "text").starts_with("Sent ");
    return sent ? FileEnd::done : FileEnd::none;
}

namespace {

std::int64_t _int_member(const nlohmann::json& payload, std::string_view key) {
    return optional_int(json_member(payload, key)).value_or(0);
}

// A figure a peer claims, within what any folder can hold: the sums and products below stay far
// from overflowing.
std::int64_t _claim(const nlohmann::json& payload, std::string_view key, std::int64_t most) {
    return std::clamp<std::int64_t>(_int_member(payload, key), 0, most);
}

}  // namespace

void FolderProgress::update(const std::string& type, const nlohmann::json& payload, double now) {
    if (!started_at_)
        started_at_ = now;
    name_ = member_text(payload, "folder");
    files_ = std::max(files_, _claim(payload, "folder_files", MAX_FOLDER_FILES));
    size_ = std::max(size_, _claim(payload, "folder_size", MAX_FOLDER_BYTES));
    const std::string id = member_text(payload, "id");
    const FileEnd end = file_event_end(type, payload);
    if (end != FileEnd::none) {
        // Erased before files_ is recomputed, or the file would count twice: a single finished
        // file would give 1 + 0 + 1 = 2.
        active_.erase(id);
        if (end == FileEnd::done) {
            ++files_done_;
            finished_bytes_ = std::min(finished_bytes_ + _claim(payload, "size", MAX_FOLDER_BYTES),
                                       MAX_FOLDER_BYTES);
        } else {
            // The bytes of a failed file went with its active_ entry, so bytes_done can fall here.
            ++files_failed_;
        }
        // What arrived is part of the folder, whatever its figures claimed.
        files_ = std::max(files_, files_done_ + files_failed_ + std::int64_t(active_.size()));
        size_ = std::max(size_, finished_bytes_);
        return;
    }
    if (type != "transfer")
        return;
    File& file = active_[id];
    // An empty path marks an entry just made by the lookup; its order is set once, so later events
    // do not move it.
    if (file.relative_path.empty()) {
        file.relative_path = member_text(payload, "relative_path");
        file.order = next_order_++;
    }
    // The sender's hashing pass reads the file before any byte of it travels.
    const bool hashing = member_text(payload, "text").starts_with("Preparing ");
    // The event carries a running total, so it replaces the old value.
    file.bytes_done = hashing ? 0 : _claim(payload, "bytes_done", MAX_FOLDER_BYTES);
    files_ = std::max(files_, files_done_ + files_failed_ + std::int64_t(active_.size()));
}

FolderFigures FolderProgress::figures(double now) const {
    FolderFigures figures;
    figures.name = name_;
    figures.files = files_;
    figures.files_done = files_done_;
    figures.files_failed = files_failed_;
    figures.bytes_done = finished_bytes_;
    std::vector<const File*> running;
    for (const auto& [id, file] : active_) {
        figures.bytes_done = std::min(figures.bytes_done + file.bytes_done, MAX_FOLDER_BYTES);
        running.push_back(&file);
    }
    // Keeps percent at 100 or below and the remaining bytes at 0 or above when the files exceed
    // the claimed size.
    figures.size = std::max(size_, figures.bytes_done);
    // The map is sorted by file ID, so the starting order has to be restored.
    std::sort(running.begin(), running.end(),
              [](const File* a, const File* b) { return a->order < b->order; });
    for (const File* file : running)
        figures.in_progress.push_back(file->relative_path);
    // Fractions are cut off: 199 of 200 bytes shows 99. A folder without bytes goes by its files
    // instead, and jumps from 0 to 100 once all have ended, failed ones included.
    figures.percent = figures.size > 0
                          ? static_cast<std::int64_t>(static_cast<long double>(figures.bytes_done) *
                                                      100 / static_cast<long double>(figures.size))
                          : (files_ > 0 && files_done_ + files_failed_ >= files_ ? 100 : 0);
    const double elapsed = started_at_ ? now - *started_at_ : 0.0;
    if (elapsed > 0 && figures.bytes_done > 0) {
        // An average since the first event, not a current speed: 300 of 900 bytes after 3 seconds
        // give 100 per second and 6 seconds left.
        const double rate = static_cast<double>(figures.bytes_done) / elapsed;
        figures.rate_bps = static_cast<std::int64_t>(rate);
        figures.eta_seconds = static_cast<std::int64_t>(
            static_cast<double>(figures.size - figures.bytes_done) / rate);
    }
    return figures;
}

}  // namespace velorin
