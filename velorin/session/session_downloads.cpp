// SPDX-License-Identifier: Apache-2.0
// Taking offers: a bounded number of downloads at once, the queue behind them and its bound,
// declines, and the check for room before a download starts.

#include <array>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "velorin/common/lenient_json.hpp"
#include "velorin/files/free_space.hpp"
#include "velorin/session/file_offer.hpp"
#include "velorin/session/folder_offer.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;

// "8.0 MB": sizes as the window shows them.
std::string _size_text(std::uint64_t bytes) {
    static constexpr std::array<const char*, 5> UNITS = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Stops at TB, so larger values just grow in that unit. 8388608 bytes are divided twice and
    // print as "8.0 MB"; 1048575 bytes are divided once and print as "1024.0 KB", since rounding
    // comes after the unit is chosen.
    while (value >= 1024 && unit + 1 < UNITS.size()) {
        value /= 1024;
        ++unit;
    }
    if (unit == 0)
        return std::to_string(bytes) + " B";
    // The largest 64-bit size prints as "16777216.0 TB", which fits with room to spare.
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
    return text;
}

// Room kept free beyond the file itself: the file system's own records of it, and whatever else
// is written meanwhile.
std::uint64_t _margin(std::uint64_t needed) {
    // A file of 104857600 bytes gets 1048576 + 1048576 bytes, so 2 MB. Below 100 bytes the
    // division gives 0 and only the fixed part is left.
    return 1024 * 1024 + needed / 100;
}

// The members of every event of a download that never started.
nlohmann::json _download_event(const nlohmann::json& offer, const std::string& file_id,
                               nlohmann::json members) {
    // The size is passed on as the peer wrote it, of whatever JSON type; only a missing one
    // becomes 0.
    const nlohmann::json* size = json_member(offer, "size");
    nlohmann::json payload = {{"id", file_id},
                              {"direction", "receive"},
                              {"filename", detail::offer_safe_filename(offer)},
                              {"size", size != nullptr ? *size : nlohmann::json(0)}};
    add_offer_folder_members(payload, offer);
    // Merged last, so a member given by the caller replaces one of the same name set above.
    payload.update(members);
    return payload;
}

}  // namespace

// The choice is made under downloads_lock_ and kept in `taken`; events, the decline message and
// the thread start follow once the lock is released. With 2 running and 3 queued allowed, offers
// one and two start, three to five wait, the sixth is declined with a log line and the seventh
// without one.
void SecureSession::download_offer(const nlohmann::json& offer, const fs::path& destination_dir) {
    const std::string file_id = detail::offer_file_id(offer);
    const std::string filename = detail::offer_safe_filename(offer);
    enum class Taken { start, queued, running_already, declined, declined_first };
    Taken taken = Taken::start;
    std::optional<QueuedDownload> start_now;
    {
        std::lock_guard lock(downloads_lock_);
        // The set holds waiting downloads as well as running ones, so a second offer of a queued
        // file ends here too.
        if (!file_id.empty() && active_downloads_.count(file_id) != 0) {
            taken = Taken::running_already;
        } else if (running_downloads_ >= timings.max_running_downloads &&
                   queued_downloads_.size() >= timings.max_queued_downloads) {
            // The flag stays set until a worker finds the queue empty, so a long run of declined
            // offers logs its explanation once.
            taken = declining_said_ ? Taken::declined : Taken::declined_first;
            declining_said_ = true;
        } else {
            // Begun here rather than on the worker's thread, so that a Cancel pressed right
            // after the download was asked for reaches it.
            QueuedDownload download{offer, destination_dir, begin_transfer_run(file_id)};
            _note_receiving(download.run);
            active_downloads_.insert(file_id);
            if (running_downloads_ < timings.max_running_downloads) {
                // The slot is counted before its thread exists, so that an offer arriving in
                // between cannot take it as well.
                ++running_downloads_;
                start_now.emplace(std::move(download));
            } else {
                queued_downloads_.push_back(std::move(download));
                taken = Taken::queued;
            }
        }
    }
    switch (taken) {
        case Taken::running_already:
            // One run per file ID at a time: a second one would write the same partial file.
            _log_for_transfer(file_id, "Already downloading " + filename + ".");
            return;
        case Taken::queued:
            _emit("transfer", _download_event(offer, file_id,
                                              {{"bytes_done", 0},
                                               {"rate_bps", 0},
                                               {"eta_seconds", 0},
                                               {"text", "Queued " + filename + "."},
                                               {"percent", 0}}));
            return;
        case Taken::declined_first:
            _emit("log", {{"text", "More files were offered than " +
                                       std::to_string(timings.max_queued_downloads) +
                                       " downloads can wait for; the rest are declined."}});
            [[fallthrough]];
        case Taken::declined:
            // A failed post is logged in there and not thrown, so the error event below still goes
            // out.
            decline_file(offer);
            _emit("error", _download_event(offer, file_id,
                                           {{"bytes_done", 0},
                                            {"resumable", false},
                                            {"text",
                                             "File download failed: Too many files are waiting to "
                                             "download; this one was declined."}}));
            return;
        case Taken::start:
            break;
    }
    // Copied before the lambda moves the download away: the failure path still needs the run to
    // end it.
    const TransferRun run = start_now->run;
    if (const std::optional<std::string> failure =
            _run_detached([this, download = std::move(*start_now)]() mutable {
                _run_downloads(std::move(download));
            })) {
        {
            // No thread took the download, so the slot and the file ID claimed above are given
            // back. The lock ends with this block, before the run is ended and the event goes out.
            std::lock_guard lock(downloads_lock_);
            --running_downloads_;
            active_downloads_.erase(file_id);
        }
        end_transfer_run(run);
        _emit("error", _download_event(offer, file_id,
                                       {{"bytes_done", 0},
                                        {"resumable", false},
                                        {"text", "File download failed: " + *failure}}));
    }
}

// A worker keeps its one slot for as long as it finds queued work, so running_downloads_ does not
// change between downloads. The lock is taken after a download ends and released at the end of
// each pass, so none runs while holding it.
void SecureSession::_run_downloads(QueuedDownload first) {
    QueuedDownload download = std::move(first);
    for (;;) {
        _download_offer_worker(download.offer, download.destination, download.run);
        std::lock_guard lock(downloads_lock_);
        // The empty check and the release of the slot share one lock. An offer is either queued
        // before the check and taken here, or comes after it and sees the lowered count; otherwise
        // it could wait with no thread to take it.
        if (queued_downloads_.empty()) {
            --running_downloads_;
            declining_said_ = false;
            return;
        }
        // The next one runs on this thread: a queue of any length costs no thread of its own.
        download = std::move(queued_downloads_.front());
        queued_downloads_.pop_front();
    }
}

// Takes cancelled downloads out of the queue under the lock, then ends their runs and reports them
// without it. A running download has left the queue and is not touched here.
void SecureSession::_drop_cancelled_downloads(const std::string& transfer_id) {
    std::vector<QueuedDownload> dropped;
    {
        std::lock_guard lock(downloads_lock_);
        for (auto queued = queued_downloads_.begin(); queued != queued_downloads_.end();) {
            // The ID alone is not enough: an entry whose own run has seen no cancel stays queued.
            if (queued->run.id == transfer_id && cancel_seen(queued->run)) {
                // Erased before the move below, which may leave the run's ID empty. From here on
                // the same file can be offered again.
                active_downloads_.erase(queued->run.id);
                dropped.push_back(std::move(*queued));
                // Erasing yields the next entry, so only the other branch steps forward.
                queued = queued_downloads_.erase(queued);
            } else {
                ++queued;
            }
        }
    }
    for (const QueuedDownload& download : dropped) {
        const CancelCause cause = cancel_cause(download.run);
        const std::string reason = peer_failure(download.run);
        const std::string filename = detail::offer_safe_filename(download.offer);
        end_transfer_run(download.run);
        // A reason reported by the sender makes this a failure, whatever the cancel's cause.
        if (!reason.empty()) {
            _emit("error", _download_event(
                               download.offer, transfer_id,
                               {{"bytes_done", 0},
                                {"resumable", false},
                                {"text", "File download failed: The sender reported: " + reason}}));
            continue;
        }
        // A cause that is neither `peer` nor `here`, such as `peer_left`, gives the plain text
        // with both by_peer and retryable false.
        const bool by_peer = cause == CancelCause::peer;
        _emit("cancelled",
              _download_event(download.offer, transfer_id,
                              {{"text", "Canceled receiving " + filename +
                                            (by_peer ? ": the sender canceled it." : ".")},
                               {"by_peer", by_peer},
                               {"retryable", cause == CancelCause::here}}));
    }
}

// The receiving side looks the transfer up by its file ID and ignores a decline without one, so
// none is sent.
void SecureSession::decline_file(const nlohmann::json& offer) {
    const std::string file_id = member_text(offer, "file_id");
    if (file_id.empty())
        return;
    try {
        send_secure("file_declined", {{"file_id", file_id},
                                      {"filename", member_text(offer, "filename")},
                                      {"sent_at", wall_clock_now()}});
    } catch (const std::exception& error) {
        _log_for_transfer(file_id,
                          std::string("Could not notify sender of declined file: ") + error.what());
    }
}

void SecureSession::_decline_with_reason(const nlohmann::json& offer, const std::string& reason) {
    // A peer that hears of cancels learns why; any other is declined as the user would.
    if (!_tell_peer_failed(member_text(offer, "file_id"), reason))
        decline_file(offer);
}

// Throws NotEnoughRoom when the file and its margin do not fit. Unknown free space, or a size of
// zero or less, lets the download go ahead.
void SecureSession::_require_room(const std::string& filename, std::int64_t needed,
                                  const fs::path& destination_dir) const {
    const std::optional<std::uint64_t> available = free_space(destination_dir);
    if (!available || needed <= 0)
        return;
    const auto bytes = static_cast<std::uint64_t>(needed);
    const std::uint64_t margin = _margin(bytes);
    // Compared by subtraction, so the sum cannot wrap round to a small number and pass the check.
    const std::uint64_t wanted = bytes > std::numeric_limits<std::uint64_t>::max() - margin
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : bytes + margin;
    if (wanted <= *available)
        return;
    // The size named includes the margin: a file of 100 MB is reported as needing 102.0 MB.
    throw detail::NotEnoughRoom("Not enough free space for " + filename + " (needs " +
                                _size_text(wanted) + ", " + _size_text(*available) + " free).");
}

}  // namespace velorin
