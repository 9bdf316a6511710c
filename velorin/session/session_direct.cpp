// SPDX-License-Identifier: Apache-2.0
// Direct connections with a peer that announced them too: the endpoint and its link, the
// candidates sent sealed through the mailbox, and a download's chunks over the link.

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "velorin/common/lenient_json.hpp"
#include "velorin/direct/direct_endpoint.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

// Chunks a download asks the link for ahead of the one it stores.
constexpr std::int64_t LINK_WANT_CHUNKS = 8;
// An acknowledgement over the link covers at most this many chunks; a longer range is not one
// this client sends, and walking it would cost without bound.
constexpr std::int64_t MAX_ACK_RANGE = 1024;

}  // namespace

bool SecureSession::_direct_agreed() const {
    return timings.allow_direct && timings.announce_capabilities &&
           peer_capabilities().count(DIRECT_CAPABILITY) != 0;
}

std::shared_ptr<DirectLink> SecureSession::direct_link() const {
    std::shared_ptr<DirectLink> link;
    {
        // A link's own lock is never taken under this one: its thread takes this one to say it
        // went down.
        std::lock_guard lock(direct_lock_);
        link = direct_link_;
    }
    return link && link->is_up() ? link : nullptr;
}

bool SecureSession::_link_current(const DirectLink* link) const {
    std::lock_guard lock(direct_lock_);
    return direct_link_.get() == link;
}

void SecureSession::_direct_intro() {
    if (!_direct_agreed() || stop_.is_set())
        return;
    const std::shared_ptr<const SessionKeys> session_keys = keys();
    if (!session_keys || peer_id_.empty())
        return;
    std::shared_ptr<DirectEndpoint> endpoint;
    {
        std::lock_guard lock(direct_lock_);
        if (direct_ && direct_peer_ == peer_id_)
            return;  // an intro again from the same peer: its endpoint goes on
        if (direct_)
            direct_->stop();  // another client took the peer's place
        direct_link_.reset();
        direct_.reset();
    }
    const std::weak_ptr<SecureSession> weak = weak_from_this();
    DirectEndpoint::Events events;
    events.on_up = [weak](const std::shared_ptr<DirectLink>& link) {
        if (const auto self = weak.lock()) {
            {
                std::lock_guard lock(self->direct_lock_);
                self->direct_link_ = link;
            }
            self->direct_changed_.notify_all();
        }
    };
    events.on_down = [weak](const std::shared_ptr<DirectLink>& link, const std::string&) {
        if (const auto self = weak.lock()) {
            {
                std::lock_guard lock(self->direct_lock_);
                if (self->direct_link_ == link)
                    self->direct_link_.reset();
            }
            self->direct_changed_.notify_all();
        }
    };
    events.on_ack = [weak](const std::string& file_id, ChunkRange range) {
        const auto self = weak.lock();
        if (!self || range.first < 0 || range.end - range.first > MAX_ACK_RANGE)
            return;
        std::vector<std::int64_t> indexes;
        for (std::int64_t index = range.first; index < range.end; ++index)
            indexes.push_back(index);
        self->remember_chunk_acks(file_id, indexes);
    };
    try {
        endpoint = DirectEndpoint::start({pair_code.session_id, session_keys->master_key, client_id,
                                          peer_id_, std::nullopt, timings.direct},
                                         std::move(events));
    } catch (const std::exception& error) {
        _emit("log", {{"text", std::string("Direct connections are not available: ") +
                                   error.what() + " Transfers go through the relay."}});
        return;
    }
    {
        std::lock_guard lock(direct_lock_);
        direct_ = endpoint;
        direct_peer_ = peer_id_;
        direct_started_at_ = monotonic_now();
    }
    if (stop_.is_set()) {
        endpoint->stop();  // stopped meanwhile
        return;
    }
    if (direct_candidates_)
        endpoint->connect(*direct_candidates_);
    try {
        send_secure(DIRECT_CANDIDATES_KIND, endpoint->candidates_payload());
    } catch (const std::exception& error) {
        // Without them the peer cannot dial us, but our dial of it may still make the link.
        _emit("log", {{"text", std::string("Could not tell the peer where to connect directly: ") +
                                   error.what()}});
    }
}

void SecureSession::_direct_candidates(const nlohmann::json& data) {
    direct_candidates_ = data;
    std::shared_ptr<DirectEndpoint> endpoint;
    {
        std::lock_guard lock(direct_lock_);
        endpoint = direct_;
    }
    if (endpoint)
        endpoint->connect(data);
}

void SecureSession::_stop_direct() {
    std::shared_ptr<DirectEndpoint> endpoint;
    {
        // Kept, so that wait_direct_stopped can wait for it; the stop flag keeps a new one away.
        std::lock_guard lock(direct_lock_);
        endpoint = direct_;
        direct_link_.reset();
    }
    direct_changed_.notify_all();
    if (endpoint)
        endpoint->stop();
}

bool SecureSession::wait_direct_stopped(double seconds) const {
    std::shared_ptr<DirectEndpoint> endpoint;
    {
        std::lock_guard lock(direct_lock_);
        endpoint = direct_;
    }
    return !endpoint || endpoint->wait_stopped(seconds);
}

std::shared_ptr<DirectLink> SecureSession::_direct_link_for_transfer() const {
    if (!_direct_agreed())
        return nullptr;
    std::unique_lock lock(direct_lock_);
    if (!direct_)
        return nullptr;
    const double until = direct_started_at_ + timings.direct_link_wait_seconds;
    // on_down clears the link, so a link that is set is up but for a moment.
    const auto up = [this] { return direct_link_ != nullptr; };
    while (!up() && !stop_.is_set()) {
        const double left = until - monotonic_now();
        if (left <= 0)
            break;
        // The wake on a link's change may come while this thread does not wait: look again soon.
        direct_changed_.wait_for(lock, std::chrono::duration<double>(std::min(left, 0.1)));
    }
    std::shared_ptr<DirectLink> link = direct_link_;
    lock.unlock();
    return link && link->is_up() ? link : nullptr;
}

std::shared_ptr<DirectLink> SecureSession::_link_wanting(const TransferRun& run) {
    std::shared_ptr<DirectLink> link = _direct_link_for_transfer();
    while (link) {
        // Called under the link's lock: only the session's own lock may be taken.
        if (link->wanted(run.id, [&] { return cancel_seen(run) || !_link_current(link.get()); }))
            return link;
        raise_if_cancelled(run);
        link = direct_link();
    }
    return nullptr;
}

bool SecureSession::_link_wants(const std::string& file_id) const {
    const std::shared_ptr<DirectLink> link = direct_link();
    return link && link->wanted(file_id, [] { return true; });
}

std::int64_t SecureSession::_link_window_bound() const {
    const auto half_of_relay =
        static_cast<std::int64_t>(relay_session_chunk_bytes_ / 2 / CHUNK_SIZE);
    return std::max(static_cast<std::int64_t>(STREAMING_RELAY_WINDOW_CHUNKS), half_of_relay);
}

std::int64_t SecureSession::_first_unacknowledged(const std::string& file_id, std::int64_t end) {
    std::lock_guard lock(chunk_ack_mutex_);
    const auto acks = chunk_acks_.find(file_id);
    const auto held = chunks_held_.find(file_id);
    std::int64_t index = held == chunks_held_.end() ? 0 : std::max<std::int64_t>(held->second, 0);
    while (index < end && acks != chunk_acks_.end() && acks->second.count(index) != 0)
        ++index;
    return std::min(index, end);
}

void SecureSession::_log_path(const std::string& file_id, const std::string& filename,
                              const std::string& path, const std::string& why) const {
    std::string text = "Path of " + filename + ": " + path;
    if (!why.empty())
        text += " (" + why + ")";
    _emit("log", {{"id", file_id}, {"path", path}, {"text", text + "."}});
}

std::int64_t SecureSession::_download_over_link(const TransferRun& run,
                                                const std::shared_ptr<DirectLink>& link,
                                                const DirectDownload& download, std::int64_t next) {
    const std::string& file_id = download.file_id;
    const auto give_up = [this, &run] { return cancel_seen(run); };
    // The sync batch bounds what is appended but not yet acknowledged; without syncs (a
    // benchmark's choice) the acknowledgements still go in batches.
    const auto batch = static_cast<std::int64_t>(
        timings.sync_batch_chunks > 0 ? timings.sync_batch_chunks : SYNC_BATCH_CHUNKS);
    std::int64_t first_unacknowledged = next;
    const auto acknowledge = [&] {
        if (first_unacknowledged == next)
            return;
        if (timings.sync_batch_chunks > 0)
            download.sync();
        link->acknowledge(file_id, {first_unacknowledged, next});
        first_unacknowledged = next;
    };
    Bytes plaintext;
    plaintext.reserve(CHUNK_SIZE);
    try {
        // What the relay brought just before is acknowledged over the link too, once durable:
        // the sender then need not wait for those acknowledgements to come through the mailbox.
        if (next > 0) {
            if (timings.sync_batch_chunks > 0)
                download.sync();
            link->acknowledge(file_id,
                              {std::max<std::int64_t>(0, next - _link_window_bound()), next});
        }
        link->want_chunks(file_id, next, LINK_WANT_CHUNKS);
        while (next < download.chunks) {
            std::optional<Bytes> sealed = link->take_chunk(file_id, next, give_up);
            if (!sealed) {
                raise_if_cancelled(run);
                break;  // the link went down: the relay takes over from `next`
            }
            link->want_chunks(file_id, next + 1, LINK_WANT_CHUNKS);
            decrypt_chunk_into(download.file_key, pair_code.session_id, file_id, next,
                               download.chunks, *sealed, plaintext);
            download.append(next, plaintext);
            ++next;
            if (next - first_unacknowledged >= batch || next == download.chunks)
                acknowledge();
            download.progress();
        }
        acknowledge();
    } catch (...) {
        link->forget_file(file_id);
        throw;
    }
    link->forget_file(file_id);
    return next;
}

}  // namespace velorin
