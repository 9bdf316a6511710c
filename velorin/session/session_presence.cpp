// SPDX-License-Identifier: Apache-2.0
// Presence with a peer that announced PRESENCE_CAPABILITY: heartbeats and the silence bound,
// leaving, a returning peer under a new client ID, chat acknowledgements, and what transfers do
// while the peer is away. With any other peer none of this sends or changes anything.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "velorin/common/lenient_json.hpp"
#include "velorin/session/download_partial.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_KEPT_PARTIALS = 64;
constexpr int CHAT_ACK_ATTEMPTS = 3;

std::int64_t _offered_size(const nlohmann::json& offer) {
    const nlohmann::json* size = json_member(offer, "size");
    return size != nullptr ? safe_int(*size, -1) : -1;
}

}  // namespace

PeerState SecureSession::peer_state() const {
    std::lock_guard lock(presence_lock_);
    return presence_.state();
}

bool SecureSession::_peer_speaks_presence() const {
    return _presence_on() && peer_capabilities().count(std::string(PRESENCE_CAPABILITY)) != 0;
}

std::string SecureSession::_peer_name() const {
    std::lock_guard lock(presence_lock_);
    return peer_name_.empty() ? std::string("Your peer") : peer_name_;
}

void SecureSession::leave() {
    const PeerState state = peer_state();
    stop();
    // Nobody to tell: no peer, one that does not listen for it, or one that left itself.
    if (leave_told_.exchange(true) || !is_ready() ||
        (state != PeerState::here && state != PeerState::offline))
        return;
    auto posted = std::make_shared<OneShotEvent>();
    try {
        _run_detached([this, posted] {
            try {
                send_secure("peer_left", {{"sent_at", wall_clock_now()}});
            } catch (...) {
                // The peer then notices the silence instead.
            }
            posted->set();
        });
    } catch (...) {
        return;
    }
    posted->wait_for(timings.leave_wait_seconds);
}

void SecureSession::_presence_intro(bool speaks_presence, const std::string& name) {
    bool start_thread = false;
    {
        std::lock_guard lock(presence_lock_);
        peer_name_ = name;
        presence_.introduced(speaks_presence, monotonic_now());
        if (!speaks_presence)
            receipts_.clear();
        start_thread = speaks_presence && !presence_thread_started_;
        presence_thread_started_ = presence_thread_started_ || start_thread;
    }
    presence_changed_.notify_all();
    if (start_thread)
        _run_detached([this] { _presence_loop(); });
}

void SecureSession::_presence_loop() {
    while (!stop_.is_set()) {
        PresenceChange change = PresenceChange::none;
        bool heartbeat = false;
        double wait = 0.0;
        {
            std::lock_guard lock(presence_lock_);
            const double now = monotonic_now();
            change = presence_.check(now);
            heartbeat = presence_.heartbeat_due(now);
            wait = presence_.next_due() - now;
        }
        if (change != PresenceChange::none)
            _tell_peer_away(change);
        if (heartbeat && !_send_heartbeat())
            wait = timings.poll_failure_wait_seconds;
        // Sending and hearing only move what is due later; an intro or a returning peer may
        // bring it closer, at most one heartbeat period.
        stop_.wait_for(std::clamp(wait, 0.01, timings.heartbeat_seconds));
    }
}

bool SecureSession::_send_heartbeat() {
    try {
        send_secure("heartbeat", {{"sent_at", wall_clock_now()}});
        return true;
    } catch (...) {
        // Tried again soon; the peer waits three heartbeats before it calls us offline.
        return false;
    }
}

void SecureSession::_noted_sent() {
    std::lock_guard lock(presence_lock_);
    presence_.sent(monotonic_now());
}

void SecureSession::_noted_heard() {
    PresenceChange change = PresenceChange::none;
    {
        std::lock_guard lock(presence_lock_);
        change = presence_.heard(monotonic_now());
    }
    if (change != PresenceChange::came_back)
        return;
    presence_changed_.notify_all();
    const std::string name = _peer_name();
    _emit("peer_back", {{"text", name + " is back."}, {"name", name}, {"rejoined", false}});
    // It has most likely not heard us for as long either: tell it at once that we are here.
    _run_detached([this] { _send_heartbeat(); });
}

bool SecureSession::_handle_presence_kind(const std::string& kind, const nlohmann::json& data) {
    // A session that announces no presence knows none of these kinds.
    if (!_presence_on() || (kind != "peer_left" && kind != "heartbeat" && kind != "chat_ack" &&
                            kind != "file_chunks_held"))
        return false;
    if (kind == "peer_left") {
        PresenceChange change = PresenceChange::none;
        {
            std::lock_guard lock(presence_lock_);
            change = presence_.left_told();
        }
        if (change == PresenceChange::left)
            _tell_peer_away(change);
    } else if (kind == "chat_ack") {
        const std::string id = member_text(data, "id");
        std::optional<ChatReceipts::Chat> delivered;
        if (!id.empty()) {
            std::lock_guard lock(presence_lock_);
            delivered = receipts_.acknowledged(id);
        }
        if (delivered) {
            _emit("chat_delivered", {{"id", delivered->id},
                                     {"delivered_at", wall_clock_now()},
                                     {"text", "Delivered: " + delivered->text}});
        }
    }
    if (kind == "file_chunks_held") {
        const nlohmann::json* chunks = json_member(data, "chunks");
        _note_chunks_held(member_text(data, "file_id"),
                          chunks == nullptr ? -1 : safe_int(*chunks, -1));
    }
    // A heartbeat says only that the peer is there, which every envelope from it does.
    return true;
}

void SecureSession::_tell_peer_away(PresenceChange change) {
    const std::string name = _peer_name();
    std::vector<ChatReceipts::Chat> undelivered;
    {
        std::lock_guard lock(presence_lock_);
        undelivered = receipts_.give_up();
    }
    presence_changed_.notify_all();
    if (change == PresenceChange::left) {
        _emit("peer_left", {{"text", name + " left."}, {"name", name}});
        _end_transfers_with_peer();
    } else {
        _emit("peer_offline", {{"text", name + " seems to be offline."}, {"name", name}});
    }
    for (const ChatReceipts::Chat& chat : undelivered) {
        _emit("chat_not_delivered", {{"id", chat.id}, {"text", "Not delivered: " + chat.text}});
    }
}

bool SecureSession::_newcomer_may_join(const std::string& sender) {
    {
        std::lock_guard lock(presence_lock_);
        if (presence_.away())
            return true;
    }
    // A newcomer posts its hello again every few seconds: one line for each, not for each post.
    if (ignored_newcomers_.size() < MAX_IGNORED_NEWCOMERS &&
        ignored_newcomers_.insert(sender).second) {
        _emit("log", {{"text", "Another peer tried to join this code and was ignored."}});
    }
    return false;
}

void SecureSession::_take_returning_peer(const std::string& sender,
                                         const std::string& sender_public_key,
                                         std::shared_ptr<const SessionKeys> derived) {
    // Our first hello is older than the newcomer's start, which drops it as an earlier
    // session's: it needs a fresh one to pair with. Nothing sealed under the old keys may follow
    // it, or the newcomer would find an envelope it cannot open after the hello it paired with.
    const std::string name = _peer_name();
    {
        const std::unique_lock sending = _take_send_turn();
        _post_hello();
        peer_id_ = sender;
        peer_public_key_ = sender_public_key;
        std::lock_guard lock(keys_lock_);
        keys_ = derived;
    }
    {
        std::lock_guard lock(presence_lock_);
        presence_.replaced();
        receipts_.clear();
    }
    presence_changed_.notify_all();
    // What was paused belongs to the earlier session, whose keys are gone with it.
    _end_transfers_with_peer();
    _emit("peer_back", {{"text", name + " is back. The fingerprint changed to " +
                                     derived->fingerprint + ": compare it again."},
                        {"name", name},
                        {"fingerprint", derived->fingerprint},
                        {"rejoined", true}});
    intro_due_ = true;
    _send_intro_and_drain();
}

void SecureSession::_end_transfers_with_peer() {
    std::lock_guard lock(cancel_lock_);
    for (auto& [number, transfer] : running_transfers_) {
        // A download goes on with what is on the relay, under the keys it began with; only a
        // chunk that is missing will never come.
        if (transfer.receiving)
            transfer.peer_gone = true;
        else if (transfer.cause == CancelCause::none)
            transfer.cause = CancelCause::peer_left;
    }
}

void SecureSession::_note_receiving(const TransferRun& run) {
    std::lock_guard lock(cancel_lock_);
    const auto running = running_transfers_.find(run.number);
    if (running != running_transfers_.end())
        running->second.receiving = true;
}

void SecureSession::_end_for_departed_peer(const TransferRun& run) {
    {
        std::lock_guard lock(cancel_lock_);
        // The folder send it belongs to ends with it.
        for (const std::uint64_t number : {run.number, run.parent}) {
            const auto running = running_transfers_.find(number);
            if (running != running_transfers_.end() && running->second.cause == CancelCause::none)
                running->second.cause = CancelCause::peer_left;
        }
    }
    throw TransferCancelled("");
}

void SecureSession::_end_if_peer_left(const TransferRun& run) {
    if (peer_state() == PeerState::left)
        _end_for_departed_peer(run);
}

SecureSession::PeerWait SecureSession::_peer_wait_round(const TransferRun& run, double& give_up_at,
                                                        bool& paused) {
    PeerState state = PeerState::unknown;
    std::string name;
    {
        std::lock_guard lock(presence_lock_);
        state = presence_.state();
        name = peer_name_;
    }
    bool gone = state == PeerState::left;
    {
        std::lock_guard lock(cancel_lock_);
        const auto running = running_transfers_.find(run.number);
        gone = gone || (running != running_transfers_.end() && running->second.peer_gone);
    }
    if (gone || state != PeerState::offline) {
        paused = false;
        return {gone, false};
    }
    give_up_at = monotonic_now() + timings.chunk_wait_timeout_seconds;
    if (!paused)
        _log_for_transfer(run.id, "Paused: " + name + " seems to be offline.");
    paused = true;
    return {false, true};
}

bool SecureSession::_expect_receipt(const std::string& id, const std::string& text) {
    // Kept even before the peer's intro has come (a chat sent right after pairing): a peer that
    // turns out to speak no presence sends no acknowledgement, and its intro clears them.
    if (!_presence_on())
        return true;
    std::string gone;
    {
        std::lock_guard lock(presence_lock_);
        if (presence_.state() == PeerState::left)
            gone = peer_name_.empty() ? std::string("Your peer") : peer_name_;
        else
            receipts_.expect(id, text);
    }
    if (gone.empty())
        return true;
    // Sealed under keys that only the departed session held, it could never be read.
    _emit("error", {{"text", "Message send failed: " + gone + " left."}});
    return false;
}

void SecureSession::_chat_posted(const std::string& id) {
    std::optional<ChatReceipts::Chat> delivered;
    std::vector<ChatReceipts::Chat> undelivered;
    {
        std::lock_guard lock(presence_lock_);
        delivered = receipts_.posted(id);
        // Posted while the peer is offline: it waits on the relay, unread until the peer is back.
        if (!delivered && presence_.away())
            undelivered = receipts_.give_up();
    }
    if (delivered) {
        _emit("chat_delivered", {{"id", delivered->id},
                                 {"delivered_at", wall_clock_now()},
                                 {"text", "Delivered: " + delivered->text}});
    }
    for (const ChatReceipts::Chat& chat : undelivered) {
        _emit("chat_not_delivered", {{"id", chat.id}, {"text", "Not delivered: " + chat.text}});
    }
}

void SecureSession::_chat_post_failed(const std::string& id) {
    std::lock_guard lock(presence_lock_);
    receipts_.forget(id);
}

void SecureSession::_acknowledge_chat(const nlohmann::json& message) {
    const std::string id = member_text(message, "id");
    if (id.empty() || !_presence_on())
        return;
    _run_detached([this, id] {
        // A chat sent right after pairing can come before the peer's intro, which says whether
        // it understands an acknowledgement.
        if (!peer_intro_.is_set())
            peer_intro_.wait_for(timings.peer_capability_wait_seconds);
        if (!_peer_speaks_presence())
            return;
        for (int attempt = 1; attempt <= CHAT_ACK_ATTEMPTS && !stop_.is_set(); ++attempt) {
            try {
                send_secure("chat_ack", {{"id", id}, {"sent_at", wall_clock_now()}});
                return;
            } catch (...) {
                // Unacknowledged, the chat shows as not delivered on the other side, as far as
                // that side can tell.
            }
            std::this_thread::sleep_for(
                std::chrono::duration<double>(timings.retry_base_delay_seconds * attempt));
        }
    });
}

void SecureSession::_tell_chunks_held(const std::string& file_id, std::int64_t chunks) {
    if (!_peer_speaks_presence())
        return;
    try {
        send_secure("file_chunks_held",
                    {{"file_id", file_id}, {"chunks", chunks}, {"sent_at", wall_clock_now()}});
    } catch (const std::exception& error) {
        _log_for_transfer(file_id, std::string("Could not tell the sender which chunks are "
                                               "here already: ") +
                                       error.what());
    }
}

void SecureSession::_note_chunks_held(const std::string& file_id, std::int64_t chunks) {
    if (file_id.empty() || chunks <= 0)
        return;
    {
        std::lock_guard lock(chunk_ack_mutex_);
        // Only a streaming send that runs now; never one of another file ID.
        if (chunk_acks_.count(file_id) == 0)
            return;
        std::int64_t& held = chunks_held_[file_id];
        held = std::max(held, chunks);
    }
    chunk_ack_condition_.notify_all();
}

std::int64_t SecureSession::_chunks_held(const std::string& file_id) {
    std::lock_guard lock(chunk_ack_mutex_);
    const auto held = chunks_held_.find(file_id);
    return held == chunks_held_.end() ? 0 : held->second;
}

void SecureSession::_keep_partial_for_reoffer(const nlohmann::json& offer,
                                              const fs::path& destination_dir,
                                              const std::string& file_id) {
    const std::string sha256 = member_text(offer, "sha256");
    if (sha256.empty())
        return;
    std::lock_guard lock(presence_lock_);
    kept_partials_.push_back({sha256, _offered_size(offer), destination_dir, file_id});
    while (kept_partials_.size() > MAX_KEPT_PARTIALS)
        kept_partials_.pop_front();
}

void SecureSession::_take_kept_partial(const nlohmann::json& offer, const fs::path& destination_dir,
                                       const std::string& file_id) {
    const std::string sha256 = member_text(offer, "sha256");
    const std::int64_t size = _offered_size(offer);
    std::string kept;
    {
        std::lock_guard lock(presence_lock_);
        const auto match =
            std::find_if(kept_partials_.begin(), kept_partials_.end(), [&](const KeptPartial& k) {
                return k.sha256 == sha256 && k.size == size && k.destination_dir == destination_dir;
            });
        if (match == kept_partials_.end())
            return;
        kept = match->file_id;
        kept_partials_.erase(match);
    }
    // The same content, so the bytes kept are the start of this file; the final hash check
    // covers them as it covers any resumed download. A partial file of this very offer comes
    // first: then the kept one is not taken.
    partials_.hand_over(detail::DownloadPartial::record_key(destination_dir, kept),
                        detail::DownloadPartial::record_key(destination_dir, file_id));
}

}  // namespace velorin
