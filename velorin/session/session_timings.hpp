// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "velorin/direct/direct_timings.hpp"

namespace velorin {

// Protocol constants of the secure session.
inline constexpr double HELLO_REPOST_SECONDS = 5.0;
inline constexpr double STALE_MESSAGE_GRACE_SECONDS = 5.0;
// Every one must be announced by the peer for streaming transfers; the own intro announces them
// among ANNOUNCED_CAPABILITIES below.
inline constexpr std::array<std::string_view, 3> STREAMING_CAPABILITIES = {
    "file_chunk_ack", "file_decline", "streaming_files"};
// Announced by clients that tell their peer when a transfer is cancelled ("file_cancelled"); a
// peer that did not announce it is never sent one.
inline constexpr std::string_view FILE_CANCEL_CAPABILITY = "file_cancel_v1";
// Announced by a peer that rebuilds sent folders from the offers' `relative_path`; offers to
// any other peer never carry it.
inline constexpr std::string_view FOLDER_PATHS_CAPABILITY = "folder_paths_v1";
// Announced by a peer that sends heartbeats, says when it leaves and acknowledges chats
// ("heartbeat", "peer_left", "chat_ack"); any other peer is sent none of them.
inline constexpr std::string_view PRESENCE_CAPABILITY = "presence_v1";
// Announced by a peer that takes "file_chunk_acks" (many chunks acknowledged in one message)
// and sizes its relay window to the link; any other peer is sent one "file_chunk_ack" per chunk.
inline constexpr std::string_view CHUNK_ACKS_CAPABILITY = "chunk_acks_v1";
// What the own intro announces, in ascending order.
inline constexpr std::array<std::string_view, 7> ANNOUNCED_CAPABILITIES = {
    CHUNK_ACKS_CAPABILITY,   FILE_CANCEL_CAPABILITY, "file_chunk_ack", "file_decline",
    FOLDER_PATHS_CAPABILITY, PRESENCE_CAPABILITY,    "streaming_files"};
inline constexpr int TRANSFER_ATTEMPTS = 4;
inline constexpr double RETRY_BASE_DELAY_SECONDS = 0.35;
// While the relay is unavailable (busy, its store down, refusing connections) a request is tried
// again after pauses that double up to OUTAGE_MAX_DELAY_SECONDS, for OUTAGE_BOUND_SECONDS in all.
inline constexpr double OUTAGE_MAX_DELAY_SECONDS = 5.0;
inline constexpr double OUTAGE_BOUND_SECONDS = 60.0;
inline constexpr std::size_t STREAMING_RELAY_WINDOW_CHUNKS = 32;
inline constexpr double PEER_CAPABILITY_WAIT_SECONDS = 2.0;
inline constexpr double CHUNK_WAIT_TIMEOUT_SECONDS = 1800;
inline constexpr double CHUNK_WAIT_DELAY_SECONDS = 0.75;
inline constexpr std::size_t DEFAULT_CHUNK_PIPELINE_DEPTH = 4;
inline constexpr std::size_t MAX_CHUNK_PIPELINE_DEPTH = 16;
// Over a relay this far away (the round trip of the first hello's post) a transfer keeps this
// many chunk requests going: each request waits a round trip, so more of them fill the link.
inline constexpr double LONG_LINK_ROUND_TRIP_SECONDS = 0.015;
inline constexpr std::size_t LONG_LINK_CHUNK_PIPELINE_DEPTH = 8;
// Presence: a heartbeat after this long without any other message to the peer; the peer counts
// as offline after three missed ones; stopping waits at most this long to say it leaves.
inline constexpr double HEARTBEAT_SECONDS = 15.0;
inline constexpr double PEER_SILENCE_SECONDS = 3 * HEARTBEAT_SECONDS;
inline constexpr double LEAVE_WAIT_SECONDS = 1.0;
// Downloads of one session that run at once, and that wait for their turn beyond them; a peer's
// offers past both are declined.
inline constexpr std::size_t MAX_RUNNING_DOWNLOADS = 4;
inline constexpr std::size_t MAX_QUEUED_DOWNLOADS = 1000;
// A receiver makes its stored chunks durable (and only then removes them from the relay and
// acknowledges them) once this many are waiting, or the oldest has waited this long.
inline constexpr std::size_t SYNC_BATCH_CHUNKS = 8;
inline constexpr double SYNC_BATCH_SECONDS = 0.25;

// Every wait and period a session uses. The defaults are the protocol's values; only tests pass
// shorter ones.
struct SessionTimings {
    double hello_repost_seconds = HELLO_REPOST_SECONDS;
    double poll_success_wait_seconds = 0.8;
    double poll_failure_wait_seconds = 2.0;
    double retry_base_delay_seconds = RETRY_BASE_DELAY_SECONDS;
    double outage_max_delay_seconds = OUTAGE_MAX_DELAY_SECONDS;
    double outage_bound_seconds = OUTAGE_BOUND_SECONDS;
    double peer_capability_wait_seconds = PEER_CAPABILITY_WAIT_SECONDS;
    double chunk_wait_timeout_seconds = CHUNK_WAIT_TIMEOUT_SECONDS;
    double chunk_wait_delay_seconds = CHUNK_WAIT_DELAY_SECONDS;
    // The relay window: longest sleep between checks, and the least time between two of its
    // waiting lines within one wait.
    double relay_window_poll_seconds = 0.5;
    double relay_window_log_interval_seconds = 10.0;
    // What a poll and a streaming chunk download ask a relay that holds answers to wait for
    // (long polling); against any other relay these are never used. The chunk wait is short
    // so that a cancel is seen soon.
    double poll_hold_seconds = 25.0;
    double chunk_hold_seconds = 2.0;
    // Connecting and each wait for data of every relay request.
    double relay_timeout_seconds = 20.0;
    // Chunk requests one transfer keeps going at once (1 to MAX_CHUNK_PIPELINE_DEPTH) when the
    // relay welcomes several; against any other relay a transfer makes one at a time.
    std::size_t chunk_pipeline_depth = DEFAULT_CHUNK_PIPELINE_DEPTH;
    // The depth over a relay LONG_LINK_ROUND_TRIP_SECONDS or more away, when it is deeper than
    // chunk_pipeline_depth (0: chunk_pipeline_depth over any link).
    std::size_t long_link_pipeline_depth = LONG_LINK_CHUNK_PIPELINE_DEPTH;
    // Presence with a peer that announced PRESENCE_CAPABILITY.
    double heartbeat_seconds = HEARTBEAT_SECONDS;
    double peer_silence_seconds = PEER_SILENCE_SECONDS;
    double leave_wait_seconds = LEAVE_WAIT_SECONDS;
    std::size_t max_running_downloads = MAX_RUNNING_DOWNLOADS;
    std::size_t max_queued_downloads = MAX_QUEUED_DOWNLOADS;
    // Chunks per sync of a download (SYNC_BATCH_CHUNKS, or sooner after sync_batch_seconds); 0
    // makes no sync at all, so that a benchmark can measure what durability costs: received data
    // is then lost to a power cut.
    std::size_t sync_batch_chunks = SYNC_BATCH_CHUNKS;
    double sync_batch_seconds = SYNC_BATCH_SECONDS;
    // False makes the intro announce no capabilities, as an older client's does, so that the
    // peer sends to this session in legacy mode and sends it no cancel or presence message;
    // such a session sends none either (tests, benchmarks, the command line).
    bool announce_capabilities = true;
    // Direct connections with a peer that announces them too (DIRECT_CAPABILITY); false neither
    // announces nor uses them, so every transfer goes through the relay.
    bool allow_direct = true;
    // How long after the direct endpoint started a transfer waits for a link before it takes
    // the relay; later transfers never wait.
    double direct_link_wait_seconds = 3.0;
    DirectTimings direct;
};

}  // namespace velorin
