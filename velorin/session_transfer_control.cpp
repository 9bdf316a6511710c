// Controls shared by every transfer: cancellation, bounded retries, the choice of streaming,
// the relay window of streaming uploads and the progress figures.

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "velorin/session.hpp"
#include "velorin/values.hpp"

namespace velorin {

// Marks by transfer id rather than by run number, so when several runs share the id each of them
// is flagged. Nothing is interrupted here: a run stops when it next reaches _raise_if_cancelled.
void SecureSession::cancel_transfer(std::string_view transfer_id) {
    const std::string id = trim_text(transfer_id);
    if (id.empty())
        return;
    {
        // Only the runs going on now: a mark left for a later run would make a Retry of an
        // interrupted download delete the partial file that the relay can no longer refill.
        std::lock_guard lock(_cancel_lock);
        for (auto& [number, running] : _running_transfers) {
            if (running.id == id)
                running.cancelled = true;
        }
    }
    // Emitted after the lock is released, and also when no running transfer matched the id.
    _emit("log", {{"text", "Cancel requested for the selected transfer."}});
}

// Registers the run so that cancel_transfer can find it. The flag starts out false under a fresh
// number, so an earlier cancel of the same id does not carry over. Pair it with _end_transfer_run,
// which removes the entry.
TransferRun SecureSession::_begin_transfer_run(const std::string& transfer_id,
                                               std::uint64_t parent) {
    std::lock_guard lock(_cancel_lock);
    const std::uint64_t number = ++_last_transfer_run;
    _running_transfers[number] = {transfer_id, false};
    return {transfer_id, number, parent};
}

void SecureSession::_end_transfer_run(const TransferRun& run) {
    std::lock_guard lock(_cancel_lock);
    _running_transfers.erase(run.number);
}

// Throws when the session is stopping, or when this run or its parent was cancelled, so cancelling
// a parent also ends its children. A run that is no longer registered counts as not cancelled.
void SecureSession::_raise_if_cancelled(const TransferRun& run) const {
    if (_stop.is_set())
        throw TransferCancelled("");
    std::lock_guard lock(_cancel_lock);
    for (const std::uint64_t number : {run.number, run.parent}) {
        const auto running = _running_transfers.find(number);
        // Number 0 stands for having no parent.
        if (number != 0 && running != _running_transfers.end() && running->second.cancelled)
            throw TransferCancelled("");
    }
}

// Each attempt calls the operation again from its beginning, so it must cope with what a failed
// attempt left behind. TRANSFER_ATTEMPTS must be at least 1, because the code after the loop needs
// a captured exception.
void SecureSession::_run_with_retries(const std::function<void()>& operation,
                                      const std::string& label) {
    std::exception_ptr last_failure;
    for (int attempt = 1; attempt <= TRANSFER_ATTEMPTS; ++attempt) {
        try {
            operation();
            return;
        } catch (...) {
            last_failure = std::current_exception();
        }
        if (attempt == TRANSFER_ATTEMPTS)
            break;
        _emit("log", {{"text", "Retrying " + label + " (" + std::to_string(attempt + 1) + "/" +
                                   std::to_string(TRANSFER_ATTEMPTS) + ")."}});
        // The delay grows linearly: with a base of 0.5 seconds it is 0.5 after the first failure
        // and 1.0 after the second. The calling thread is blocked meanwhile.
        std::this_thread::sleep_for(
            std::chrono::duration<double>(timings.retry_base_delay_seconds * attempt));
    }
    // Rethrowing is the way to read the message out of the exception_ptr; nesting keeps the
    // original exception available to callers.
    try {
        std::rethrow_exception(last_failure);
    } catch (const std::exception& error) {
        std::throw_with_nested(std::runtime_error("Could not " + label + ": " + error.what()));
    } catch (...) {
        std::throw_with_nested(std::runtime_error("Could not " + label + ": unknown error"));
    }
}

// May block the caller until the peer's introduction arrives or the wait times out. After a
// timeout the capabilities known so far decide, and one missing entry is enough to rule streaming
// out.
bool SecureSession::_peer_supports_streaming() const {
    if (!_peer_intro.is_set())
        _peer_intro.wait_for(timings.peer_capability_wait_seconds);
    const std::set<std::string> announced = peer_capabilities();
    return std::all_of(
        STREAMING_CAPABILITIES.begin(), STREAMING_CAPABILITIES.end(),
        [&](std::string_view capability) { return announced.count(std::string(capability)) != 0; });
}

// Must run before the first acknowledgement can arrive, since _remember_chunk_ack drops those of
// untracked files. Calling it again for the same file clears the earlier acknowledgements.
void SecureSession::_start_chunk_ack_tracking(const std::string& file_id) {
    std::lock_guard lock(_chunk_ack_mutex);
    _chunk_acks[file_id] = {};
}

void SecureSession::_remember_chunk_ack(const std::string& file_id, std::int64_t index) {
    {
        std::lock_guard lock(_chunk_ack_mutex);
        const auto entry = _chunk_acks.find(file_id);
        // Legacy, finished and never-tracked uploads all land here.
        if (entry == _chunk_acks.end())
            return;
        entry->second.insert(index);
    }
    // Notifying after the unlock lets a woken uploader take the mutex at once.
    _chunk_ack_condition.notify_all();
}

void SecureSession::_forget_chunk_acks(const std::string& file_id) {
    if (file_id.empty())
        return;
    {
        std::lock_guard lock(_chunk_ack_mutex);
        _chunk_acks.erase(file_id);
    }
    _chunk_ack_condition.notify_all();
}

// Blocks the uploader until fewer than STREAMING_RELAY_WINDOW_CHUNKS of its chunks are
// unacknowledged. The deadline is set once per call, so acknowledgements that leave the window
// full do not extend it.
void SecureSession::_wait_for_relay_window(const TransferRun& run,
                                           const std::vector<std::int64_t>& uploaded_chunks) {
    // The receiver gives up on a missing chunk after this long, so a window that stays full as
    // long (a stopped receiver, or a relay that lost its chunks) will not empty any more.
    const double give_up_at = _monotonic_now() + timings.chunk_wait_timeout_seconds;
    std::optional<double> last_waiting_line;  // none yet: a full window logs at once
    // Held while _raise_if_cancelled takes _cancel_lock, so code holding _cancel_lock must never
    // wait for this mutex.
    std::unique_lock lock(_chunk_ack_mutex);
    while (true) {
        _raise_if_cancelled(run);
        // Looked up on every pass because the wait below releases the mutex, and the entry may be
        // erased meanwhile.
        const auto entry = _chunk_acks.find(run.id);
        // With chunks 0 to 4 uploaded and 0, 1 and 3 acknowledged, 2 are outstanding. Without an
        // entry every uploaded chunk counts as outstanding.
        const std::size_t outstanding = static_cast<std::size_t>(
            std::count_if(uploaded_chunks.begin(), uploaded_chunks.end(), [&](std::int64_t index) {
                return entry == _chunk_acks.end() || entry->second.count(index) == 0;
            }));
        if (outstanding < STREAMING_RELAY_WINDOW_CHUNKS)
            return;
        const double now = _monotonic_now();
        if (now >= give_up_at) {
            throw std::runtime_error(
                "The receiver stopped taking chunks off the relay (it may have lost them); the "
                "transfer can be retried by sending the file again.");
        }
        if (!last_waiting_line ||
            now - *last_waiting_line >= timings.relay_window_log_interval_seconds) {
            _emit("log",
                  {{"text",
                    "Waiting for receiver cleanup before uploading more chunks to the relay."}});
            last_waiting_line = now;
        }
        // cancel_transfer does not signal this condition, so the poll interval bounds how late a
        // cancel is noticed. The sleep is cut short at the deadline, and a spurious wakeup merely
        // causes a recount.
        const double sleep = std::min(timings.relay_window_poll_seconds, give_up_at - now);
        _chunk_ack_condition.wait_for(lock, std::chrono::duration<double>(sleep));
    }
}

nlohmann::json _transfer_metrics(std::int64_t done_bytes, std::int64_t total_bytes,
                                 double started_at) {
    // The floor of one millisecond prevents a division by zero right after the start.
    const double elapsed = std::max(_monotonic_now() - started_at, 0.001);
    const std::int64_t rate =
        done_bytes > 0 ? static_cast<std::int64_t>(static_cast<double>(done_bytes) / elapsed) : 0;
    const std::int64_t remaining = std::max<std::int64_t>(total_bytes - done_bytes, 0);
    // The rate is the average in bytes per second since the start. For 3,000,000 of 10,000,000
    // bytes after 2 seconds it is 1,500,000, and the 7,000,000 left give 4 seconds, rounded down.
    // An estimate of 0 can also mean that no rate is known yet.
    const std::int64_t eta = rate > 0 ? remaining / rate : 0;
    return {{"rate_bps", rate}, {"eta_seconds", eta}};
}

std::int64_t _transfer_percent(std::int64_t done_bytes, std::int64_t total_bytes) {
    // An empty file counts as complete, which also avoids dividing by zero.
    if (total_bytes == 0)
        return 100;
    // Truncation keeps 999 of 1000 bytes at 99, so 100 is not shown early.
    return static_cast<std::int64_t>(static_cast<double>(done_bytes) /
                                     static_cast<double>(total_bytes) * 100.0);
}

}  // namespace velorin
