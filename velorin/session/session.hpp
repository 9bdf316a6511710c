// SPDX-License-Identifier: Apache-2.0
#pragma once

// One pairing session from start to stop: polling the relay mailbox, the handshake, sealed
// control messages, chat, and the controls every file transfer shares.
//
//   session_core.cpp              lifecycle, poll loop, stale filter, hello handling
//   session_messaging.cpp         sealing, opening and dispatching control messages; chat
//   session_transfer_control.cpp  cancellation, retries, streaming decision, relay window
//   session_send.cpp              sending files
//   session_receive.cpp           receiving files
//   session_downloads.cpp         taking offers: the download queue, declines, room checks
//   session_folder_send.cpp       sending folders
//   session_presence.cpp          heartbeats, leaving, a returning peer, chat acknowledgements
//   session_direct.cpp            direct connections: the endpoint, the link, chunks over it

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velorin/common/events.hpp"
#include "velorin/common/one_shot_event.hpp"
#include "velorin/crypto/crypto.hpp"
#include "velorin/files/partial_records.hpp"
#include "velorin/files/tree_place.hpp"
#include "velorin/net/relay_backoff.hpp"
#include "velorin/net/relay_client.hpp"
#include "velorin/net/relay_limits.hpp"
#include "velorin/session/chat_receipts.hpp"
#include "velorin/session/peer_presence.hpp"
#include "velorin/session/relay_window.hpp"
#include "velorin/session/replay_guard.hpp"
#include "velorin/session/session_timings.hpp"

namespace velorin {

class DirectEndpoint;
class DirectLink;

// Wall-clock Unix seconds with fraction (wire times) and a monotonic time in seconds (rates,
// time-left estimates and waits).
double wall_clock_now();
double monotonic_now();

// The progress figures of a transfer, averaged since `started_at` (a monotonic_now() time):
// {"rate_bps": bytes per second, "eta_seconds": seconds left}, both whole numbers.
nlohmann::json transfer_metrics(std::int64_t done_bytes, std::int64_t total_bytes,
                                double started_at);
// Whole percent done, truncated; an empty file is 100.
std::int64_t transfer_percent(std::int64_t done_bytes, std::int64_t total_bytes);

// One worker's claim on its transfer ID, from the worker's start to its end. A cancellation
// reaches the runs that exist when it is requested, never a run started later for the same ID
// (a Retry of a download, say).
struct TransferRun {
    std::string id;
    std::uint64_t number = 0;
    std::uint64_t parent = 0;  // the run of the folder send this file belongs to, or 0
};
// Envelopes that arrive before the peer's hello wait for the keys. Anyone who can post to the
// mailbox can send them, so the queue keeps at most this many, and this many bytes of them (a
// real peer sends a handful); the oldest go first.
inline constexpr std::size_t MAX_EARLY_ENVELOPES = 1024;
inline constexpr std::size_t MAX_EARLY_ENVELOPE_BYTES = 4 * 1024 * 1024;
// Other clients that try to join a paired session are told about once each, up to this many;
// a crowd beyond them is ignored without a line.
inline constexpr std::size_t MAX_IGNORED_NEWCOMERS = 64;

// A file sent as part of a folder.
struct FolderMember {
    std::string folder_id;
    std::string folder_name;
    std::string relative_path;
    std::uint64_t folder_run = 0;
    std::int64_t folder_files = 0;  // the whole folder's file count and size
    std::int64_t folder_size = 0;
};

// `acknowledging`: every chunk is uploaded, and the send waits among a folder's for the
// receiver to acknowledge them all (UnacknowledgedSend).
enum class SendOutcome { sent, failed, cancelled, acknowledging };

// A streaming send of a folder's file whose chunks are all uploaded: it is "Sent" once the
// receiver acknowledged every one, meanwhile the folder's next files go on. Its run and its
// acknowledgement tracking last until then.
struct UnacknowledgedSend {
    TransferRun run;
    std::vector<std::int64_t> chunks;
    nlohmann::json event;  // the members of each of its events
};
// The most files of one folder send waiting for their acknowledgements at once.
inline constexpr std::size_t MAX_UNACKNOWLEDGED_FOLDER_FILES = 32;
// Adds `folder_id`, `folder` (the sent folder's name), `relative_path`, `folder_files` and
// `folder_size` to an event payload.
void add_folder_members(nlohmann::json& payload, const FolderMember& member);

// Every session thread is detached and holds shared ownership, so a session is only ever made
// through create().
class SecureSession : public std::enable_shared_from_this<SecureSession> {
  public:
    // Touches no network: makes the identity (client ID, X25519 key pair) and the pairing key.
    static std::shared_ptr<SecureSession> create(std::string_view relay_url, PairCode pair_code,
                                                 std::string_view display_name,
                                                 EventSink event_sink,
                                                 std::string_view relay_key = "",
                                                 std::string_view relay_token = "",
                                                 SessionTimings timings = {});

    SecureSession(const SecureSession&) = delete;
    SecureSession& operator=(const SecureSession&) = delete;

    // True once the session keys exist.
    bool is_ready() const;
    // Health check and first hello (blocking; a failure passes the relay's error to the caller
    // and leaves no thread behind), then the poll thread. Call once.
    void start();
    // Sets the stop flag and returns at once; polling and transfers end at their next check.
    void stop();
    bool is_stopping() const { return stop_.is_set(); }
    // Stops, and tells a peer that announced PRESENCE_CAPABILITY that this side is leaving,
    // waiting at most timings.leave_wait_seconds for that post.
    void leave();
    // What is known of the paired peer's presence (unknown for a peer that announced none).
    PeerState peer_state() const;

    // Returns at once; the message is sealed and posted on a thread of its own.
    void send_chat(std::string_view text);
    // Seals {kind, payload} and posts it, blocking for the post. Throws std::runtime_error
    // "Secure session is not ready." before pairing, or the relay's error.
    void send_secure(const std::string& kind, const nlohmann::json& payload);
    // Marks the running workers of a transfer (by file ID) as cancelled; each stops at its next
    // check. A worker started afterwards for the same ID is not affected. A peer that announced
    // FILE_CANCEL_CAPABILITY is told (on a thread of its own) when a worker was marked.
    void cancel_transfer(std::string_view transfer_id);

    // One consistent snapshot; empty before pairing, never cleared once set.
    std::shared_ptr<const SessionKeys> keys() const;
    // The capabilities of the peer's latest intro (empty until one arrives).
    std::set<std::string> peer_capabilities() const;

    // ---- Transfer control shared by the transfer workers (and exercised directly by tests) ----

    // Every transfer worker begins a run for its file ID before the ID can reach anyone else and
    // ends it when it ends, whatever the outcome.
    // A run with a `parent` run is cancelled with it too.
    TransferRun begin_transfer_run(const std::string& transfer_id, std::uint64_t parent = 0);
    void end_transfer_run(const TransferRun& run);
    // Throws TransferCancelled when the session is stopping or the run was cancelled.
    void raise_if_cancelled(const TransferRun& run) const;
    // The session is stopping or the run was cancelled.
    bool cancel_seen(const TransferRun& run) const;
    // Why a run was cancelled: not at all (or only by the session stopping), here without telling
    // the peer, here with the peer told, or by the peer's "file_cancelled".
    // peer_left: the peer left (or another client took its place) while it ran.
    enum class CancelCause { none, here, here_peer_told, peer, peer_left };
    CancelCause cancel_cause(const TransferRun& run) const;
    // The reason a peer's "file_cancelled" gave: its side of the transfer failed. Empty for a
    // plain cancel.
    std::string peer_failure(const TransferRun& run) const;

    // Runs `operation` up to TRANSFER_ATTEMPTS times and returns its result, logging
    // "Retrying {label} ({next}/{attempts})." and backing off between attempts. A transient relay
    // failure (see RelayError) uses up no attempt: it is tried again, after the relay's
    // `Retry-After` or a pause that doubles, until outage_bound_seconds have passed (logging
    // "The relay is unavailable; trying to {label} again in {n} s."). After the last failure
    // throws std::runtime_error "Could not {label}: {error}" with that failure nested; when the
    // outage bound passed, the text adds how long the relay was away and that the transfer can
    // be retried. The retry lines carry `transfer_id` as their "id".
    template <class Operation>
    auto with_retries(Operation&& operation, const std::string& label,
                      const std::string& transfer_id = {}) {
        using Result = std::invoke_result_t<Operation&>;
        if constexpr (std::is_void_v<Result>) {
            _run_with_retries(std::function<void()>(std::ref(operation)), label, transfer_id);
        } else {
            std::optional<Result> result;
            _run_with_retries([&] { result.emplace(operation()); }, label, transfer_id);
            return std::move(*result);
        }
    }

    // Waits (bounded) for the peer's intro, then: did it announce every streaming capability?
    bool peer_supports_streaming() const;

    // The relay window of streaming uploads.
    void start_chunk_ack_tracking(const std::string& file_id);
    void remember_chunk_ack(const std::string& file_id, std::int64_t index);
    void remember_chunk_acks(const std::string& file_id, const std::vector<std::int64_t>& indexes);
    void forget_chunk_acks(const std::string& file_id);
    // Returns once fewer than STREAMING_RELAY_WINDOW_CHUNKS of `uploaded_chunks` are
    // unacknowledged (for a receiver that announced CHUNK_ACKS_CAPABILITY: fewer than its
    // RelayWindow, sized to the link within what the relay lets the session store); throws
    // TransferCancelled when the transfer is cancelled meanwhile, and std::runtime_error when no
    // room opens within timings.chunk_wait_timeout_seconds (the bound of the receiver's wait for a
    // chunk: the receiver has stopped, or the relay lost the chunks).
    // `stop_waiting`, when given, ends the wait early once it is true (looked at every round).
    void wait_for_relay_window(const TransferRun& run,
                               const std::vector<std::int64_t>& uploaded_chunks,
                               const std::function<bool()>& stop_waiting = {});
    // The same until every one of `uploaded_chunks` is acknowledged: the receiver has stored the
    // whole file.
    void wait_for_every_ack(const TransferRun& run,
                            const std::vector<std::int64_t>& uploaded_chunks,
                            const std::function<bool()>& stop_waiting = {});

  private:
    SecureSession(std::string_view relay_url, PairCode pair_code, std::string_view display_name,
                  EventSink event_sink, std::string_view relay_key, std::string_view relay_token,
                  SessionTimings timings);

    // Runs `work` on a new detached thread that holds shared ownership of the session for as
    // long as it runs; a failure escaping `work` is dropped rather than ending the process. When
    // no thread can be started, returns the reason and `work` never runs; never throws.
    std::optional<std::string> _run_detached(std::function<void()> work);
    // Calls the event sink on the calling thread; a sink that throws loses that one event.
    void _emit(const std::string& type, nlohmann::json payload) const;

    // Core (poll thread unless noted).
    void _post_hello();  // start and poll thread
    void _poll_loop();
    // True when the answer was a full page of a longer backlog: poll again at once.
    bool _poll_cycle();
    double _poll_hold_seconds() const;
    void _handle_message(const nlohmann::json& message);
    void _queue_early_envelope(const nlohmann::json& message);
    void _handle_hello(const nlohmann::json& message);
    // Posts the intro (a failure passes to the caller and leaves it due), then handles the
    // envelopes that arrived before the keys.
    void _send_intro_and_drain();

    // Messaging. `early_before_hello`: the envelope waited for the keys and the relay stored it
    // before the accepted hello, so one that does not open was sealed for an earlier session.
    void _handle_secure(const nlohmann::json& message, bool early_before_hello = false);
    void _handle_intro(const nlohmann::json& data);
    void _send_chat_worker(const std::string& text);

    RelayBackoff _relay_backoff() const;
    // " (the relay was unavailable for {n} s; the transfer can be retried once it is back)"
    static std::string _outage_passed_text(const RelayBackoff& outage);
    void _run_with_retries(const std::function<void()>& operation, const std::string& label,
                           const std::string& transfer_id);
    // A "log" event about one transfer: its "id" lets the window show it with the transfer.
    void _log_for_transfer(const std::string& transfer_id, const std::string& text) const;

    // Cancellation. Marks the running runs of `transfer_id` not yet cancelled with `cause`; true
    // when any run of that ID is going on.
    bool _mark_cancelled(const std::string& transfer_id, CancelCause cause);
    // cancel_transfer, and the peer's decline (`may_tell_peer` false: the peer knows).
    void _request_cancel(std::string_view transfer_id, bool may_tell_peer);
    bool _peer_hears_cancels() const;
    // The file IDs of the transfers running under a folder send with this ID; else the ID itself.
    std::vector<std::string> _running_files_of(const std::string& transfer_id) const;
    // "file_cancelled" to the peer; with a `reason` when the transfer failed on this side (a peer
    // that announced FILE_CANCEL_CAPABILITY ends its side with it). True once it is posted.
    bool _tell_peer_cancelled(const std::string& transfer_id, const std::string& reason = {});
    // A failure on this side, told to a peer that hears of cancels; true when it was posted.
    bool _tell_peer_failed(const std::string& transfer_id, const std::string& reason);
    void _handle_peer_cancel(const std::string& transfer_id, const std::string& reason);
    // Waits until at most `allowed` of `uploaded_chunks` are unacknowledged; with none, until
    // they fit the relay window. Under chunk_ack_mutex_ the window's size in chunks.
    void _wait_for_acks(const TransferRun& run, const std::vector<std::int64_t>& uploaded_chunks,
                        std::optional<std::size_t> allowed, const std::string& waiting_line,
                        const std::function<bool()>& stop_waiting);
    std::size_t _relay_window_chunks(const std::string& file_id) const;
    // The peer takes "file_chunk_acks" (and this session announced that it does too).
    bool _peer_batches_acks() const;
    // send_secure; `in_turn` false lets the post go beside others under way.
    void _post_secure(const std::string& kind, const nlohmann::json& payload, bool in_turn);

  public:
    // Fixed at construction; safe to read from any thread.
    const RelayClient relay;
    const PairCode pair_code;
    const std::string display_name;
    const EventSink event_sink;
    const std::string client_id;

  private:
    const PrivateKey private_key_;

  public:
    const std::string public_key;

  private:
    const SecureBytes pairing_key_;

    mutable std::mutex keys_lock_;
    std::shared_ptr<const SessionKeys> keys_;  // under keys_lock_; set once paired

    // Poll thread only.
    std::string peer_id_;
    std::string peer_public_key_;
    std::int64_t last_seq_ = 0;
    ReplayGuard replays_;
    bool intro_due_ = false;  // the intro for the accepted hello is not posted yet

    OneShotEvent stop_;
    // Held for the sealing and post of one envelope in turn (see _take_send_turn).
    std::mutex send_lock_;
    std::condition_variable posts_done_;  // with send_lock_
    std::size_t posts_beside_ = 0;        // under send_lock_: posts under way that need no turn
    // send_lock_, once no post that needs no turn is under way.
    std::unique_lock<std::mutex> _take_send_turn();
    struct EarlyEnvelope {
        nlohmann::json message;
        std::size_t bytes;
    };
    // Poll thread only, within MAX_EARLY_ENVELOPES and MAX_EARLY_ENVELOPE_BYTES.
    std::deque<EarlyEnvelope> pending_secure_;
    std::size_t pending_secure_bytes_ = 0;
    bool early_envelopes_dropped_ = false;  // said once

    struct RunningTransfer {
        std::string id;
        CancelCause cause = CancelCause::none;
        std::uint64_t parent = 0;  // the folder send's run, or 0
        bool receiving = false;
        bool peer_gone = false;    // a download whose sender left: a missing chunk ends it
        std::string peer_failure;  // the peer's reason, with CancelCause::peer
    };
    mutable std::mutex cancel_lock_;
    std::map<std::uint64_t, RunningTransfer> running_transfers_;  // under cancel_lock_, by number
    std::uint64_t last_transfer_run_ = 0;                         // under cancel_lock_

    OneShotEvent peer_intro_;
    mutable std::mutex capabilities_lock_;
    // Replaced whole under capabilities_lock_, always before peer_intro_ is set.
    std::shared_ptr<const std::set<std::string>> peer_capabilities_;

    std::mutex chunk_ack_mutex_;  // the mutex of chunk_ack_condition_; guards chunk_acks_
    std::condition_variable chunk_ack_condition_;
    std::map<std::string, std::set<std::int64_t>> chunk_acks_;
    // The windows of streaming sends to a receiver that acknowledges in batches. Under
    // chunk_ack_mutex_.
    std::map<std::string, RelayWindow> relay_windows_;
    // Streaming sends whose receiver holds their first chunks already (a download resumed from
    // a partial file kept for the file sent again): chunks below the count are not sent, and
    // count as acknowledged. Under chunk_ack_mutex_.
    std::map<std::string, std::int64_t> chunks_held_;

    // Written by start before the poll thread exists, then by the poll thread alone.
    double started_at_ = 0.0;
    double last_hello_at_ = 0.0;
    // The relay said at start that it holds answers for requests that ask to wait.
    std::atomic<bool> relay_holds_answers_{false};
    // The relay said at start that it welcomes several chunk requests of one transfer at once.
    std::atomic<bool> relay_pipelines_chunks_{false};
    // What the relay's /health told at start of its limits (set before any thread runs).
    RelayLimits relay_limits_;
    // What the relay said at start one session may keep stored in chunks (0: it did not say).
    std::atomic<std::uint64_t> relay_session_chunk_bytes_{0};
    // How long the first hello's post took: about one round trip to the relay.
    std::atomic<double> relay_round_trip_{0.0};

  public:
    const SessionTimings timings;

    // ---- Sending and receiving files (session_send.cpp, session_receive.cpp) ----

    // Each returns at once; the transfer runs on a thread of its own and reports every outcome
    // through events.
    void send_file(const std::filesystem::path& path);
    // Every regular file below `folder`, one after another, each as a file transfer; events of
    // its own (type "folder") start and end it. Cancelling the returned events' `folder_id`
    // cancels the file under way and the files still to come.
    void send_folder(const std::filesystem::path& folder);
    // At most timings.max_running_downloads run at once; the others wait their turn ("Queued"),
    // up to timings.max_queued_downloads, beyond which offers are declined. An offer whose
    // download is running or waiting already is not started again.
    void download_offer(const nlohmann::json& offer, const std::filesystem::path& destination_dir);
    // Tells the peer on the calling thread (one mailbox post); never fails.
    void decline_file(const nlohmann::json& offer);

  private:
    // `member` when the file belongs to a folder send. With `later`, a streaming send whose
    // chunks are all uploaded is put there (SendOutcome::acknowledging) rather than waited for.
    SendOutcome _send_file_worker(const std::filesystem::path& path,
                                  const FolderMember* member = nullptr,
                                  std::deque<UnacknowledgedSend>* later = nullptr);
    // Waits for the send's acknowledgements, then ends it as sent, failed or cancelled.
    SendOutcome _settle_send(UnacknowledgedSend& send);
    bool _all_acknowledged(const UnacknowledgedSend& send);
    // Ends a send that `failure` stopped: removes its chunks, tells a receiver that knows of it
    // (`offered`) why, and reports it; cancelled or failed.
    SendOutcome _end_failed_send(const TransferRun& run, const std::vector<std::int64_t>& chunks,
                                 bool offered, const nlohmann::json& event,
                                 std::exception_ptr failure);
    void _send_folder_worker(const std::filesystem::path& folder);
    // The streaming hashing pass: reads the whole file through `buffer`, with "Preparing" events.
    // `base` holds the members of every event of the send.
    std::string _hash_file_for_offer(const std::filesystem::path& path, const TransferRun& run,
                                     const nlohmann::json& base, Bytes& buffer);
    void _cleanup_uploaded_chunks(const std::string& file_id,
                                  const std::vector<std::int64_t>& chunk_indexes);

    struct QueuedDownload {
        nlohmann::json offer;
        std::filesystem::path destination;
        TransferRun run;
    };
    // Runs `first`, then the queued downloads one after another until none is left.
    void _run_downloads(QueuedDownload first);
    // Ends the queued downloads of a cancelled transfer at once.
    void _drop_cancelled_downloads(const std::string& transfer_id);
    void _download_offer_worker(const nlohmann::json& offer,
                                const std::filesystem::path& destination_dir,
                                const TransferRun& run);
    // Declines an offer for `reason`: a peer that hears of cancels is told why.
    void _decline_with_reason(const nlohmann::json& offer, const std::string& reason);
    // Throws when the destination's file system has less room than `needed` bytes and a margin.
    void _require_room(const std::string& filename, std::int64_t needed,
                       const std::filesystem::path& destination_dir) const;
    // `unwanted` turns true when the chunk is no longer needed (the download is ending): a
    // streaming wait for it then ends with TransferCancelled. `waiting`, when given, is called
    // each time the chunk was not there yet. `reuse`: see download_chunk.
    Bytes _download_chunk_for_offer(bool streaming, const TransferRun& run, std::int64_t index,
                                    std::int64_t total_chunks,
                                    const std::function<bool()>& unwanted, Bytes* reuse = nullptr,
                                    const std::function<void()>& waiting = {});
    // How many chunk requests a transfer with `chunks` chunks still to move keeps going at once:
    // 1 unless the relay welcomes more; more over a long link.
    std::size_t _chunk_pipeline_depth(std::int64_t chunks) const;
    void _ack_delete_chunk(const std::string& file_id, std::int64_t index,
                           std::int64_t total_chunks);
    FolderPlacements folder_placements_;  // where received folders are rebuilt
    PartialRecords partials_;             // the partial files this session made
    void _notify_file_chunk_ack(const std::string& file_id, std::int64_t index);
    // One "file_chunk_acks" for `indexes` (several when they are too many for one).
    void _notify_file_chunk_acks(const std::string& file_id,
                                 const std::vector<std::int64_t>& indexes);

    std::mutex downloads_lock_;
    std::deque<QueuedDownload> queued_downloads_;  // under downloads_lock_, oldest first
    std::size_t running_downloads_ = 0;            // under downloads_lock_
    std::set<std::string> active_downloads_;       // under downloads_lock_: running or queued
    bool declining_said_ = false;  // under downloads_lock_: the full queue was logged
    // ---- end of sending and receiving files ----

    // ---- Presence (session_presence.cpp) ----
    // Whether this session speaks presence (it announces it), and whether the peer does too.
    bool _presence_on() const { return timings.announce_capabilities; }
    bool _peer_speaks_presence() const;
    // The peer's intro; starts the presence thread with the first peer that speaks presence.
    void _presence_intro(bool speaks_presence, const std::string& name);
    void _presence_loop();
    // False when the post failed.
    bool _send_heartbeat();
    // Called for every envelope posted to the peer and every one opened from it.
    void _noted_sent();
    void _noted_heard();
    // "peer_left", "heartbeat" and "chat_ack"; false for any other kind.
    bool _handle_presence_kind(const std::string& kind, const nlohmann::json& data);
    // Tells what changed ("peer_left", "peer_offline") and what follows from it.
    void _tell_peer_away(PresenceChange change);
    std::string _peer_name() const;
    // A hello from a client ID other than the peer's: true when it may take the peer's place
    // (the peer left or went silent); otherwise it is ignored, with one line per client ID.
    bool _newcomer_may_join(const std::string& sender);
    // Takes the verified newcomer as the returning peer: a fresh hello for it, its keys, and an
    // intro. A failed hello post passes to the caller with nothing changed.
    void _take_returning_peer(const std::string& sender, const std::string& sender_public_key,
                              std::shared_ptr<const SessionKeys> derived);
    // The peer left, or another client took its place: every running send ends
    // (CancelCause::peer_left); a download ends once it waits for a chunk.
    void _end_transfers_with_peer();
    void _note_receiving(const TransferRun& run);
    // Marks the run (and its folder send) with CancelCause::peer_left and throws
    // TransferCancelled.
    [[noreturn]] void _end_for_departed_peer(const TransferRun& run);
    // A send ends when the receiver has left.
    void _end_if_peer_left(const TransferRun& run);
    // One round of a transfer's wait for its peer (acknowledgements, a missing chunk): `gone`
    // when the peer that the wait needs has left or was replaced; while the peer is offline the
    // wait has no bound (`give_up_at` moves on) and says once "Paused: {name} seems to be
    // offline." (`paused`, which the argument carries from round to round).
    struct PeerWait {
        bool gone = false;
        bool paused = false;
    };
    PeerWait _peer_wait_round(const TransferRun& run, double& give_up_at, bool& paused);
    // Chats to a peer that acknowledges them.
    bool _expect_receipt(const std::string& id, const std::string& text);
    void _chat_posted(const std::string& id);
    void _chat_post_failed(const std::string& id);
    void _acknowledge_chat(const nlohmann::json& message);
    // A resumed streaming download tells a sender that speaks presence which first chunks it
    // holds ("file_chunks_held"); the sender then skips them.
    void _tell_chunks_held(const std::string& file_id, std::int64_t chunks);
    void _note_chunks_held(const std::string& file_id, std::int64_t chunks);
    std::int64_t _chunks_held(const std::string& file_id);
    // Downloads that ended because the peer left keep their partial file; a later offer of the
    // same content into the same folder takes it over and resumes from it.
    void _keep_partial_for_reoffer(const nlohmann::json& offer,
                                   const std::filesystem::path& destination_dir,
                                   const std::string& file_id);
    void _take_kept_partial(const nlohmann::json& offer,
                            const std::filesystem::path& destination_dir,
                            const std::string& file_id);

    struct KeptPartial {
        std::string sha256;
        std::int64_t size = 0;
        std::filesystem::path destination_dir;
        std::string file_id;  // of the download whose partial file it is
    };
    mutable std::mutex presence_lock_;
    std::condition_variable presence_changed_;  // with presence_lock_
    PeerPresence presence_;                     // under presence_lock_
    ChatReceipts receipts_;                     // under presence_lock_
    std::string peer_name_;                     // under presence_lock_: from the latest intro
    bool presence_thread_started_ = false;      // under presence_lock_
    std::deque<KeptPartial> kept_partials_;     // under presence_lock_
    std::atomic<bool> leave_told_{false};
    std::set<std::string> ignored_newcomers_;  // poll thread only
    std::int64_t accepted_hello_seq_ = 0;      // poll thread only: the first accepted hello's

    // ---- Direct connections (session_direct.cpp) ----
  public:
    // The link transfers use now, or null (none up, or direct connections not in use).
    std::shared_ptr<DirectLink> direct_link() const;
    // After stop(): true once no thread of the direct endpoint uses TLS any more, at once or
    // within `seconds` (a program waits for this before it ends).
    bool wait_direct_stopped(double seconds) const;

  private:
    // Both sides announced DIRECT_CAPABILITY and this one allows them.
    bool _direct_agreed() const;
    // The peer's intro, or its candidates (poll thread): starts the endpoint once both announced
    // it, and hands it the peer's latest candidates.
    void _direct_intro();
    void _direct_candidates(const nlohmann::json& data);
    void _stop_direct();
    // The current link for a transfer starting now: waits for one while the endpoint is young
    // (timings.direct_link_wait_seconds); null when the transfer takes the relay.
    std::shared_ptr<DirectLink> _direct_link_for_transfer() const;
    // A send's start: the link its receiver asks for chunks on, waited for while there is one
    // (the receiver asks once it took the offer); null when the send takes the relay.
    std::shared_ptr<DirectLink> _link_wanting(const TransferRun& run);
    // The current link carries the receiver's request for chunks of `file_id`.
    bool _link_wants(const std::string& file_id) const;
    // `link` is the current one (it may have gone down a moment ago).
    bool _link_current(const DirectLink* link) const;
    // The first of chunks 0..end-1 neither acknowledged nor held by the receiver; `end` when
    // every one is.
    std::int64_t _first_unacknowledged(const std::string& file_id, std::int64_t end);
    // The most chunks a streaming send can have unacknowledged: the fixed relay window, or half
    // of what the relay lets a session store when that is more (the window of batched
    // acknowledgements grows up to it). Bounds what a dropped link can leave unacknowledged.
    std::int64_t _link_window_bound() const;
    // A "log" line of transfer `file_id` naming its path ("direct" or "relay"), and why it
    // changed when `why` is not empty.
    void _log_path(const std::string& file_id, const std::string& filename, const std::string& path,
                   const std::string& why = {}) const;
    // Chunks of a download over `link` from `next` on, each opened, hashed, appended and made
    // durable before it is acknowledged over the link. Returns the first chunk not stored: the
    // chunk count when all are, else where the relay takes over (the link went down).
    struct DirectDownload {
        const std::string& file_id;
        std::int64_t chunks = 0;
        std::int64_t size = 0;
        const SecureBytes& file_key;
        std::function<void(std::int64_t index, ByteView plaintext)>
            append;                  // checks, hashes, appends
        std::function<void()> sync;  // makes what was appended durable
        std::function<void()> progress;
    };
    std::int64_t _download_over_link(const TransferRun& run,
                                     const std::shared_ptr<DirectLink>& link,
                                     const DirectDownload& download, std::int64_t next);

    mutable std::mutex direct_lock_;
    mutable std::condition_variable direct_changed_;   // with direct_lock_
    std::shared_ptr<DirectEndpoint> direct_;           // under direct_lock_
    std::shared_ptr<DirectLink> direct_link_;          // under direct_lock_
    std::string direct_peer_;                          // under direct_lock_: the endpoint's peer
    double direct_started_at_ = 0.0;                   // under direct_lock_
    std::optional<nlohmann::json> direct_candidates_;  // poll thread only: the peer's latest
};

}  // namespace velorin
