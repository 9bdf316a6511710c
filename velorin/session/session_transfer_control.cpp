// SPDX-License-Identifier: Apache-2.0
// Controls shared by every transfer: cancellation, bounded retries, the choice of streaming,
// the relay window of streaming uploads and the progress figures.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "velorin/common/lenient_json.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

// "0.4 s", "12 s".
std::string _seconds_label(double seconds) {
    // Negative input counts as zero. Rounding to tenths comes before the choice of format, so 9.96
    // becomes 100 tenths and prints as "10 s", not "10.0 s".
    const long tenths = std::lround(std::max(seconds, 0.0) * 10.0);
    // From ten seconds on, whole seconds are shown, rounded half up: 12.5 s is 125 tenths, (125 +
    // 5) / 10 = 13.
    if (tenths >= 100)
        return std::to_string((tenths + 5) / 10) + " s";
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace

void SecureSession::cancel_transfer(std::string_view transfer_id) {
    _request_cancel(transfer_id, true);
}

// Marks the running transfer first, then tells the peer, then drops queued downloads. The id is
// trimmed, so one made only of blanks is ignored like an empty one.
void SecureSession::_request_cancel(std::string_view transfer_id, bool may_tell_peer) {
    const std::string id = trim_ascii_blanks(transfer_id);
    if (id.empty())
        return;
    // Decided once, before marking: the recorded cause says whether the peer is being told, and
    // the same answer decides below whether messages go out.
    const bool tell_peer = may_tell_peer && _peer_hears_cancels();
    const bool running =
        _mark_cancelled(id, tell_peer ? CancelCause::here_peer_told : CancelCause::here);
    _log_for_transfer(id, "Cancel requested for the selected transfer.");
    if (running && tell_peer) {
        // The peer knows a folder only by its files: it is told of the ones under way.
        for (const std::string& told : _running_files_of(id)) {
            // The message is sent detached, so a slow relay does not hold up the caller. `told` is
            // captured by value because the loop's string may be gone when the send runs. An error
            // returned here concerns starting that work; a failed send is logged by
            // _tell_peer_cancelled itself.
            if (const std::optional<std::string> failure =
                    _run_detached([this, told] { _tell_peer_cancelled(told); })) {
                _log_for_transfer(told, "Could not tell the peer about the cancel: " + *failure);
            }
        }
    }
    // Also reached when nothing was running: a download still waiting for its turn has no run to
    // mark and is ended here.
    _drop_cancelled_downloads(id);
}

// Finds the files under way for an id in two passes: first the run numbers that carry the id, then
// the runs whose parent is one of them. With folder run 5 and file runs 6 and 7 (parent 5), the
// ids of 6 and 7 are returned. The result is a snapshot; a file may end once the lock is released.
std::vector<std::string> SecureSession::_running_files_of(const std::string& transfer_id) const {
    std::lock_guard lock(cancel_lock_);
    std::set<std::uint64_t> runs;
    for (const auto& [number, transfer] : running_transfers_) {
        if (transfer.id == transfer_id)
            runs.insert(number);
    }
    std::vector<std::string> files;
    for (const auto& [number, transfer] : running_transfers_) {
        if (runs.count(transfer.parent) != 0)
            files.push_back(transfer.id);
    }
    // No child runs: the id stands for itself, as with a single file.
    if (files.empty())
        files.push_back(transfer_id);
    return files;
}

// Returns whether a run with this id exists, even one that was cancelled before. Several runs can
// share an id, so the search does not stop at the first match.
bool SecureSession::_mark_cancelled(const std::string& transfer_id, CancelCause cause) {
    // Only the runs going on now: a mark left for a later run would make a Retry of an
    // interrupted download delete the partial file that the relay can no longer refill.
    std::lock_guard lock(cancel_lock_);
    bool running = false;
    for (auto& [number, transfer] : running_transfers_) {
        if (transfer.id != transfer_id)
            continue;
        running = true;
        // The first cause stays. A later cancel from the other side must not change how the
        // transfer reports its end.
        if (transfer.cause == CancelCause::none)
            transfer.cause = cause;
    }
    return running;
}

bool SecureSession::_peer_hears_cancels() const {
    // A session that plays an older client neither announces the capability nor uses it.
    return timings.announce_capabilities &&
           peer_capabilities().count(std::string(FILE_CANCEL_CAPABILITY)) != 0;
}

// Sends "file_cancelled" and returns whether that worked. A failure is logged and not thrown, so
// callers that are already ending a transfer can go on.
bool SecureSession::_tell_peer_cancelled(const std::string& transfer_id,
                                         const std::string& reason) {
    nlohmann::json payload = {{"file_id", transfer_id}, {"sent_at", wall_clock_now()}};
    // The key is left out for a plain cancel: on receipt, an empty reason means the peer cancelled
    // and a non-empty one that it could not go on.
    if (!reason.empty())
        payload["reason"] = reason;
    try {
        send_secure("file_cancelled", payload);
        return true;
    } catch (const std::exception& error) {
        _log_for_transfer(transfer_id,
                          std::string("Could not tell the peer about the cancel: ") + error.what());
        return false;
    }
}

// A failure travels as the same message as a cancel; only the reason tells them apart, so callers
// should pass a non-empty one. False means that the peer was not told.
bool SecureSession::_tell_peer_failed(const std::string& transfer_id, const std::string& reason) {
    if (transfer_id.empty() || !_peer_hears_cancels())
        return false;
    return _tell_peer_cancelled(transfer_id, reason);
}

namespace {

// What a peer's reason may take of a line: it is shown as the peer wrote it, so it is kept short.
constexpr std::size_t MAX_PEER_REASON_BYTES = 300;

std::string _shown_reason(const std::string& reason) {
    // Invalid bytes are replaced before measuring, since replacing can change the length and the
    // cut below relies on valid UTF-8.
    std::string shown = utf8_replace_invalid(reason);
    if (shown.size() <= MAX_PEER_REASON_BYTES)
        return shown;
    std::size_t cut = MAX_PEER_REASON_BYTES;
    // Steps back while the first byte to be dropped is a continuation byte (10xxxxxx). If a
    // three-byte character fills bytes 299 to 301, the cut moves from 300 to 299 and the whole
    // character goes. The dots come on top of the limit.
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80)
        --cut;  // never inside a character
    return shown.substr(0, cut) + "...";
}

}  // namespace

// Takes the peer's cancel or failure: stores the reason, marks the runs, and logs here only if
// there was no run to report it.
void SecureSession::_handle_peer_cancel(const std::string& transfer_id, const std::string& reason) {
    if (transfer_id.empty())
        return;
    {
        // The reason is stored before the cause is set, so a transfer that sees CancelCause::peer
        // finds its text in place. Should a local cancel get in between, the text stays unused,
        // because peer_failure() returns it only for the cause peer.
        std::lock_guard lock(cancel_lock_);
        for (auto& [number, transfer] : running_transfers_) {
            if (transfer.id == transfer_id && transfer.cause == CancelCause::none)
                transfer.peer_failure = _shown_reason(reason);
        }
    }
    // A running transfer reports the cancel with its own "cancelled" (or, with a reason, "error")
    // event; a queued download ends at once.
    if (!_mark_cancelled(transfer_id, CancelCause::peer)) {
        _log_for_transfer(transfer_id, reason.empty() ? "The peer canceled this transfer."
                                                      : "The peer could not go on with this "
                                                        "transfer: " +
                                                            _shown_reason(reason));
    }
    _drop_cancelled_downloads(transfer_id);
}

// Registers one run of a transfer, after which cancels can reach it. The number, not the id,
// identifies the run, so a retry under the same id starts with no cause. A file of a folder send
// passes the folder's run number as parent; the lookups skip 0. Each run needs its
// end_transfer_run, or later cancels would still find it running.
TransferRun SecureSession::begin_transfer_run(const std::string& transfer_id,
                                              std::uint64_t parent) {
    std::lock_guard lock(cancel_lock_);
    const std::uint64_t number = ++last_transfer_run_;
    RunningTransfer& running = running_transfers_[number];
    running.id = transfer_id;
    running.parent = parent;
    return {transfer_id, number, parent};
}

// Erases by number, so another run with the same id stays registered, and a second call does
// nothing. The recorded cause goes too: read cancel_cause and peer_failure before this.
void SecureSession::end_transfer_run(const TransferRun& run) {
    std::lock_guard lock(cancel_lock_);
    running_transfers_.erase(run.number);
}

// The exception carries no text; the reason is read from cancel_cause(run). If that is none for a
// run still registered, the session is stopping.
void SecureSession::raise_if_cancelled(const TransferRun& run) const {
    if (cancel_seen(run))
        throw TransferCancelled("");
}

bool SecureSession::cancel_seen(const TransferRun& run) const {
    return stop_.is_set() || cancel_cause(run) != CancelCause::none;
}

// The peer's reason for ending this run or, failing that, its folder. Empty if the peer gave none
// or did not cause the end.
std::string SecureSession::peer_failure(const TransferRun& run) const {
    std::lock_guard lock(cancel_lock_);
    for (const std::uint64_t number : {run.number, run.parent}) {
        const auto running = running_transfers_.find(number);
        if (number != 0 && running != running_transfers_.end() &&
            running->second.cause == CancelCause::peer)
            return running->second.peer_failure;
    }
    return {};
}

SecureSession::CancelCause SecureSession::cancel_cause(const TransferRun& run) const {
    std::lock_guard lock(cancel_lock_);
    // A file of a folder send also ends when the whole folder is cancelled.
    for (const std::uint64_t number : {run.number, run.parent}) {
        // The run's own cause goes before its folder's. Cancelling folder run 5 marks only 5; file
        // run 6 with parent 5 finds none of its own and takes the cause from 5.
        const auto running = running_transfers_.find(number);
        if (number != 0 && running != running_transfers_.end() &&
            running->second.cause != CancelCause::none)
            return running->second.cause;
    }
    return CancelCause::none;
}

void SecureSession::_log_for_transfer(const std::string& transfer_id,
                                      const std::string& text) const {
    nlohmann::json payload = {{"text", text}};
    if (!transfer_id.empty())
        payload["id"] = transfer_id;
    _emit("log", std::move(payload));
}

// Runs the operation until it succeeds, under two separate limits: TRANSFER_ATTEMPTS for ordinary
// failures and RelayBackoff for an unavailable relay. The operation may run many times, so it must
// bear being repeated after a partial failure.
void SecureSession::_run_with_retries(const std::function<void()>& operation,
                                      const std::string& label, const std::string& transfer_id) {
    RelayBackoff outage = _relay_backoff();
    std::exception_ptr last_failure;
    bool outage_passed = false;
    // No increment in the header: only ordinary failures advance `attempt`, so outage pauses use
    // up no tries.
    for (int attempt = 1; attempt <= TRANSFER_ATTEMPTS;) {
        std::optional<double> pause;
        try {
            operation();
            return;
        } catch (const RelayError& error) {
            last_failure = std::current_exception();
            if (error.transient()) {
                // No value means that the outage bound has passed; the loop then ends however many
                // tries are left.
                pause = outage.next(monotonic_now(), error.retry_after_seconds());
                if (!pause) {
                    outage_passed = true;
                    break;
                }
            }
        } catch (...) {
            last_failure = std::current_exception();
        }
        if (pause) {
            // The relay is away for a while (restarting, its store down): waited out up to the
            // bound without using up the quick tries meant for other failures.
            _log_for_transfer(transfer_id, "The relay is unavailable; trying to " + label +
                                               " again in " + _seconds_label(*pause) + ".");
        } else {
            // A different failure shows that the outage is over, so a later one is counted afresh.
            outage.reset();
            if (attempt == TRANSFER_ATTEMPTS)
                break;
            ++attempt;
            _log_for_transfer(transfer_id, "Retrying " + label + " (" + std::to_string(attempt) +
                                               "/" + std::to_string(TRANSFER_ATTEMPTS) + ").");
            // Grows linearly: with the default 0.35 s the pauses are 0.35, 0.7 and 1.05 s, and the
            // fourth failure ends the loop without a pause.
            pause = timings.retry_base_delay_seconds * (attempt - 1);
        }
        // A stopping session cuts the pause short and gives up with the last failure. Each way out
        // of the loop follows a catch, so last_failure is set below.
        if (stop_.wait_for(*pause))
            break;
    }
    const std::string outage_text = outage_passed ? _outage_passed_text(outage) : "";
    try {
        std::rethrow_exception(last_failure);
    } catch (const std::exception& error) {
        // Callers get a std::runtime_error whatever was thrown; the original type is reachable
        // only through the nested exception.
        std::throw_with_nested(
            std::runtime_error("Could not " + label + ": " + error.what() + outage_text));
    } catch (...) {
        std::throw_with_nested(std::runtime_error("Could not " + label + ": unknown error"));
    }
}

std::string SecureSession::_outage_passed_text(const RelayBackoff& outage) {
    return " (the relay was unavailable for " + _seconds_label(outage.waited(monotonic_now())) +
           "; the transfer can be retried once it is back)";
}

RelayBackoff SecureSession::_relay_backoff() const {
    return RelayBackoff(timings.retry_base_delay_seconds, timings.outage_max_delay_seconds,
                        timings.outage_bound_seconds);
}

bool SecureSession::peer_supports_streaming() const {
    // May block the calling thread, by default up to 2 s, for an intro that has not arrived. After
    // that the answer rests on what is known, and one missing capability makes it false.
    if (!peer_intro_.is_set())
        peer_intro_.wait_for(timings.peer_capability_wait_seconds);
    const std::set<std::string> announced = peer_capabilities();
    return std::all_of(
        STREAMING_CAPABILITIES.begin(), STREAMING_CAPABILITIES.end(),
        [&](std::string_view capability) { return announced.count(std::string(capability)) != 0; });
}

// How many chunk requests to keep going. By default, a 30 ms round trip gives max(4, 8) = 8 and a
// 5 ms one gives 4; a file of 3 chunks gets 3 over either link.
std::size_t SecureSession::_chunk_pipeline_depth(std::int64_t chunks) const {
    if (!relay_pipelines_chunks_ || chunks <= 1)
        return 1;
    std::size_t wanted = timings.chunk_pipeline_depth;
    if (relay_round_trip_ >= LONG_LINK_ROUND_TRIP_SECONDS)
        wanted = std::max(wanted, timings.long_link_pipeline_depth);
    // Settings outside the range are pulled in, so a depth of 0 still makes one request at a time.
    wanted = std::clamp<std::size_t>(wanted, 1, MAX_CHUNK_PIPELINE_DEPTH);
    return std::min(wanted, static_cast<std::size_t>(chunks));
}

// Must run before the first chunk is uploaded: acknowledgements for a file without an entry are
// dropped. Starting again under the same id clears those of the earlier try.
void SecureSession::start_chunk_ack_tracking(const std::string& file_id) {
    // What the relay lets the session store is shared by its transfers: one takes half at most.
    const std::uint64_t floor = STREAMING_RELAY_WINDOW_CHUNKS * CHUNK_SIZE;
    const bool batched = _peer_batches_acks();
    std::lock_guard lock(chunk_ack_mutex_);
    chunk_acks_[file_id] = {};
    // Only a peer that batches acknowledgements gets a window that adapts; for others
    // _relay_window_chunks falls back to the fixed 32 chunks.
    if (batched) {
        relay_windows_.insert_or_assign(file_id,
                                        RelayWindow(floor, relay_session_chunk_bytes_ / 2));
    }
}

void SecureSession::remember_chunk_ack(const std::string& file_id, std::int64_t index) {
    remember_chunk_acks(file_id, {index});
}

void SecureSession::remember_chunk_acks(const std::string& file_id,
                                        const std::vector<std::int64_t>& indexes) {
    {
        std::lock_guard lock(chunk_ack_mutex_);
        const auto entry = chunk_acks_.find(file_id);
        // Legacy, finished and never-tracked uploads all land here.
        if (entry == chunk_acks_.end())
            return;
        const auto window = relay_windows_.find(file_id);
        const double now = monotonic_now();
        for (const std::int64_t index : indexes) {
            // A set, so a chunk acknowledged twice counts once.
            entry->second.insert(index);
            if (window != relay_windows_.end())
                window->second.acknowledged(index, now);
        }
    }
    // All waiters are woken because uploads share one condition, and each checks its own file.
    chunk_ack_condition_.notify_all();
}

// Takes no lock itself: the caller must hold chunk_ack_mutex_, as _wait_for_acks does.
std::size_t SecureSession::_relay_window_chunks(const std::string& file_id) const {
    const auto window = relay_windows_.find(file_id);
    return window == relay_windows_.end() ? STREAMING_RELAY_WINDOW_CHUNKS
                                          : window->second.chunks(CHUNK_SIZE);
}

// Belongs after the upload's last wait. Without the entries, a wait still going on would count all
// its uploaded chunks as outstanding.
void SecureSession::forget_chunk_acks(const std::string& file_id) {
    if (file_id.empty())
        return;
    {
        std::lock_guard lock(chunk_ack_mutex_);
        chunk_acks_.erase(file_id);
        relay_windows_.erase(file_id);
        chunks_held_.erase(file_id);
    }
    chunk_ack_condition_.notify_all();
}

// Called between uploads; returns when there is room for one more chunk, or when stop_waiting says
// so.
void SecureSession::wait_for_relay_window(const TransferRun& run,
                                          const std::vector<std::int64_t>& uploaded_chunks,
                                          const std::function<bool()>& stop_waiting) {
    if (!uploaded_chunks.empty()) {
        std::lock_guard lock(chunk_ack_mutex_);
        // Only the last entry is reported to the window, so the list must end with the chunk just
        // uploaded.
        if (const auto window = relay_windows_.find(run.id); window != relay_windows_.end())
            window->second.uploaded(uploaded_chunks.back(), CHUNK_SIZE, monotonic_now());
    }
    _wait_for_acks(run, uploaded_chunks, std::nullopt,
                   "Waiting for receiver cleanup before uploading more chunks to the relay.",
                   stop_waiting);
}

// Allows zero outstanding chunks. It also returns when stop_waiting is true, so a normal return
// alone does not prove that everything was stored.
void SecureSession::wait_for_every_ack(const TransferRun& run,
                                       const std::vector<std::int64_t>& uploaded_chunks,
                                       const std::function<bool()>& stop_waiting) {
    _wait_for_acks(run, uploaded_chunks, 0, "Waiting for the receiver to store the last chunks.",
                   stop_waiting);
}

void SecureSession::_wait_for_acks(const TransferRun& run,
                                   const std::vector<std::int64_t>& uploaded_chunks,
                                   std::optional<std::size_t> allowed,
                                   const std::string& waiting_line,
                                   const std::function<bool()>& stop_waiting) {
    // The receiver gives up on a missing chunk after this long, so a window that stays full as
    // long (a stopped receiver, or a relay that lost its chunks) will not empty any more.
    double give_up_at = monotonic_now() + timings.chunk_wait_timeout_seconds;
    std::optional<double> last_waiting_line;  // none yet: a full window logs at once
    bool peer_paused = false;
    std::optional<std::size_t> last_outstanding;
    std::unique_lock lock(chunk_ack_mutex_);
    while (true) {
        const auto entry = chunk_acks_.find(run.id);
        const auto held = chunks_held_.find(run.id);
        // Chunks below this index need no acknowledgement. With 10 here, uploaded chunks 0 to 11
        // and only 10 acknowledged, just chunk 11 is outstanding.
        const std::int64_t held_below = held == chunks_held_.end() ? 0 : held->second;
        const std::size_t outstanding = static_cast<std::size_t>(
            std::count_if(uploaded_chunks.begin(), uploaded_chunks.end(), [&](std::int64_t index) {
                return index >= held_below &&
                       (entry == chunk_acks_.end() || entry->second.count(index) == 0);
            }));
        // Every chunk stored at the receiver: done, even if it left (or a cancel came) right
        // after its last acknowledgement.
        if (outstanding == 0)
            return;
        // Takes cancel_lock_ while chunk_ack_mutex_ is held. Code that holds cancel_lock_ must
        // therefore not take chunk_ack_mutex_, or the two could deadlock.
        raise_if_cancelled(run);
        // One less than the window leaves room for the next chunk: with 32, the wait ends at 31
        // outstanding. The size is read again each round, since acknowledgements can change it.
        if (outstanding <= allowed.value_or(_relay_window_chunks(run.id) - 1))
            return;
        if (stop_waiting) {
            // It may take other locks (a link's): never under this one.
            lock.unlock();
            // The maps may change while unlocked, so the iterators found above must not be used
            // after this.
            const bool stop = stop_waiting();
            lock.lock();
            if (stop)
                return;
        }
        // Each acknowledgement shows the receiver still takes chunks, so the bound starts again.
        if (last_outstanding && outstanding < *last_outstanding)
            give_up_at = monotonic_now() + timings.chunk_wait_timeout_seconds;
        last_outstanding = outstanding;
        // A receiver that went offline has not stopped taking chunks: no bound while it is.
        const PeerWait peer = _peer_wait_round(run, give_up_at, peer_paused);
        if (peer.gone)
            _end_for_departed_peer(run);
        const double now = monotonic_now();
        if (now >= give_up_at) {
            throw std::runtime_error(
                "The receiver stopped taking chunks off the relay (it may have lost them); the "
                "transfer can be retried by sending the file again.");
        }
        if (!peer.paused && (!last_waiting_line || now - *last_waiting_line >=
                                                       timings.relay_window_log_interval_seconds)) {
            _log_for_transfer(run.id, waiting_line);
            last_waiting_line = now;
        }
        // The sleep is capped because marking a cancel does not notify this condition, and an
        // acknowledgement may come while the lock is open. Both are noticed after one poll at
        // most. The check above keeps the time left positive.
        const double sleep = std::min(timings.relay_window_poll_seconds, give_up_at - now);
        chunk_ack_condition_.wait_for(lock, std::chrono::duration<double>(sleep));
    }
}

nlohmann::json transfer_metrics(std::int64_t done_bytes, std::int64_t total_bytes,
                                double started_at) {
    // At least a millisecond, so a call right after the start neither divides by zero nor shows an
    // absurd rate.
    const double elapsed = std::max(monotonic_now() - started_at, 0.001);
    const std::int64_t rate =
        done_bytes > 0 ? static_cast<std::int64_t>(static_cast<double>(done_bytes) / elapsed) : 0;
    const std::int64_t remaining = std::max<std::int64_t>(total_bytes - done_bytes, 0);
    // "rate_bps" is in bytes per second: 10,000,000 of 50,000,000 bytes after 4 s gives 2,500,000
    // and an eta of 16 s. An eta of 0 can mean finished or, with a rate of 0, not known yet.
    const std::int64_t eta = rate > 0 ? remaining / rate : 0;
    return {{"rate_bps", rate}, {"eta_seconds", eta}};
}

std::int64_t transfer_percent(std::int64_t done_bytes, std::int64_t total_bytes) {
    // An empty file counts as complete, which also avoids dividing by zero.
    if (total_bytes == 0)
        return 100;
    // Cut off, not rounded: 999 of 1000 bytes shows 99. Nothing limits the result to 100 if
    // done_bytes exceeds the total.
    return static_cast<std::int64_t>(static_cast<double>(done_bytes) /
                                     static_cast<double>(total_bytes) * 100.0);
}

}  // namespace velorin
