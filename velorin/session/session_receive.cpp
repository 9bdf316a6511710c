// SPDX-License-Identifier: Apache-2.0
// Receiving files: reading the offer, the resume rules, fetching, opening and storing chunks,
// acknowledging them, and the final check and name.

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "velorin/common/lenient_json.hpp"
#include "velorin/direct/direct_link.hpp"
#include "velorin/files/partial_file.hpp"
#include "velorin/files/safe_filename.hpp"
#include "velorin/session/chunk_acks.hpp"
#include "velorin/session/chunk_pipeline.hpp"
#include "velorin/session/download_partial.hpp"
#include "velorin/session/file_offer.hpp"
#include "velorin/session/folder_offer.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;

// A streaming chunk request that got no answer or an error other than 404.
class ChunkRequestFailed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::string _chunk_label(std::int64_t index, std::int64_t total_chunks) {
    return std::to_string(index + 1) + "/" + std::to_string(total_chunks);
}

// A plain file goes directly into the destination folder under a free name.
fs::path _store_flat(const PartialFile& file, const fs::path& destination_dir,
                     const std::string& filename) {
    const fs::path wanted = destination_dir / utf8_path(filename);
    const fs::path chosen = unique_path(wanted);
    if (destination_dir / chosen.filename() != chosen) {
        throw std::runtime_error("Refusing to store " + filename +
                                 " outside the destination folder.");
    }
    // A file can take the chosen name before the move (the user, or a second download of the
    // same name finishing at once): it is never replaced.
    return move_to_free_name(file, wanted, chosen);
}

// The plaintext length of chunk `index`: every chunk but the last is whole.
std::int64_t _chunk_length(std::int64_t index, std::int64_t total_chunks, std::int64_t size) {
    const auto chunk = static_cast<std::int64_t>(CHUNK_SIZE);
    return index + 1 < total_chunks ? chunk : size - index * chunk;
}

}  // namespace

void SecureSession::_download_offer_worker(const nlohmann::json& offer,
                                           const fs::path& destination_dir,
                                           const TransferRun& run) {
    // Before the outcome is told, so that whoever hears it may start the download again.
    const auto end_run = [&] {
        end_transfer_run(run);
        std::lock_guard lock(downloads_lock_);
        active_downloads_.erase(run.id);
    };
    const std::shared_ptr<const SessionKeys> session_keys = keys();
    if (!session_keys) {
        end_run();
        _emit("error", {{"text", "Secure session is not ready."}});
        return;
    }
    const std::string file_id = detail::offer_file_id(offer);
    const std::string filename = detail::offer_safe_filename(offer);
    const nlohmann::json* offered = json_member(offer, "size");
    const nlohmann::json offered_size = offered != nullptr ? *offered : nlohmann::json(0);
    std::int64_t received = 0;
    // Made once the file ID is known to be safe in a path.
    std::optional<detail::DownloadPartial> partial;
    const auto event = [&](nlohmann::json members, const nlohmann::json& size) {
        nlohmann::json payload = {
            {"id", file_id}, {"direction", "receive"}, {"filename", filename}, {"size", size}};
        add_offer_folder_members(payload, offer);
        payload.update(members);
        return payload;
    };
    try {
        // A download that waited its turn may have been cancelled meanwhile (or the session
        // stopped): it ends before it touches anything.
        raise_if_cancelled(run);
        if (!is_safe_file_id(file_id))
            throw std::runtime_error("The file offer has an invalid file ID.");
        const std::optional<TreePlace> tree = detail::offer_tree_place(offer, destination_dir);
        const detail::OfferFields fields = detail::read_offer_fields(offer);
        const std::int64_t size = fields.size;
        const SecureBytes file_key =
            derive_file_key(session_keys->master_key, file_id, fields.salt);
        Sha256 digest;
        const double started_at = monotonic_now();
        fs::create_directories(destination_dir);
        _take_kept_partial(offer, destination_dir, file_id);

        partial.emplace(partials_, destination_dir, filename, file_id);
        const std::int64_t start_index = partial->resume(size, fields.chunks, digest);
        received = partial->stored();
        _require_room(filename, size - received, destination_dir);
        // A streaming sender begins at the first chunk: told what is here, it skips that.
        if (start_index > 0 && fields.streaming)
            _tell_chunks_held(file_id, start_index);
        const std::string status = start_index > 0 ? "Resuming " : "Downloading ";
        _emit("transfer", event({{"bytes_done", received},
                                 {"rate_bps", 0},
                                 {"eta_seconds", 0},
                                 {"text", status + filename + "."},
                                 {"percent", transfer_percent(received, size)}},
                                size));

        // With a peer that connects directly, chunks come over the link while one is up, and
        // from the relay otherwise: the relay's requests give way as soon as a link is up.
        const bool direct = fields.streaming && _direct_agreed();
        if (direct)
            _direct_link_for_transfer();
        const auto link_ready = [&] { return direct && direct_link() != nullptr; };
        if (direct && !link_ready())
            _log_path(file_id, filename, "relay");
        Bytes plaintext;
        plaintext.reserve(CHUNK_SIZE);
        // Fetches the next chunks while this thread stores them one after another. Each fetch
        // reads into a buffer that an earlier chunk left (made here, not on a worker thread, so
        // that the memory stays in one place): the pipeline's depth plus the one being stored.
        ChunkPipeline fetches(_chunk_pipeline_depth(fields.chunks - start_index));
        const bool ahead = fetches.depth() > 1;
        // Each synced chunk leaves the relay and is then acknowledged, several deletes at once
        // while this thread stores the next chunks (each is a round trip: one after the other
        // they would hold a distant relay to a chunk per round trip or two). A sender that takes
        // them in batches hears of the chunks whose deletes ended in one message; any other
        // gets one message per chunk, right after its delete. Declared first, it outlives the
        // syncs' thread that hands it the chunks.
        const bool batched = _peer_batches_acks();
        ChunkRelease releases(
            ahead ? std::min(2 * fetches.depth(), MAX_CHUNK_PIPELINE_DEPTH) : 1, batched,
            [this, &file_id, chunks = fields.chunks](std::int64_t index) {
                _ack_delete_chunk(file_id, index, chunks);
            },
            [this, &file_id, batched](const std::vector<std::int64_t>& indexes) {
                if (batched) {
                    _notify_file_chunk_acks(file_id, indexes);
                } else {
                    for (const std::int64_t index : indexes)
                        _notify_file_chunk_ack(file_id, index);
                }
            });
        // Stored chunks leave the relay only once they are durable here: synced in batches, so
        // that a power cut never takes the only copy, and rarely enough to cost little. With
        // fetches ahead the sync runs on a thread of its own, before the chunks it made durable
        // are released, while this thread stores the next chunks.
        SerialWorker syncs;
        // Acknowledgements a dropped link may have lost, sent again through the mailbox.
        SerialWorker reacknowledgements;
        const bool durable = timings.sync_batch_chunks > 0;
        std::vector<std::int64_t> unsynced;
        double first_unsynced_at = 0.0;
        const auto release_unsynced = [&] {
            if (unsynced.empty())
                return;
            if (!ahead) {
                if (durable)
                    partial->file().sync_data();
                releases.release(std::move(unsynced));
                unsynced.clear();
                return;
            }
            syncs.post([this, &releases, file_id, durable, file = &partial->file(),
                        indexes = std::move(unsynced)]() mutable {
                if (durable) {
                    try {
                        file->sync_data();
                    } catch (const std::exception& error) {
                        // Not durable, so they stay on the relay; the download fails at its end.
                        _log_for_transfer(file_id, error.what());
                        return;
                    }
                }
                releases.release(std::move(indexes));
            });
            unsynced.clear();
        };
        const auto sync_wait_left = [&] {
            return first_unsynced_at + timings.sync_batch_seconds - monotonic_now();
        };
        std::vector<Bytes> spare;
        const std::size_t sealed_chunk =
            static_cast<std::size_t>(std::min<std::int64_t>(size, CHUNK_SIZE)) + CHUNK_OVERHEAD;
        std::int64_t next_fetch = start_index;
        const auto fetch_ahead = [&] {
            for (; next_fetch < fields.chunks && !fetches.full(); ++next_fetch) {
                Bytes buffer;
                if (spare.empty()) {
                    buffer.reserve(sealed_chunk);
                } else {
                    buffer = std::move(spare.back());
                    spare.pop_back();
                }
                fetches.submit([this, &run, &fetches, &fields, ahead, &release_unsynced,
                                &link_ready, index = next_fetch,
                                buffer = std::move(buffer)]() mutable {
                    raise_if_cancelled(run);
                    // One request at a time: a chunk the sender has not stored yet is waited
                    // for here, on this thread, and what is stored meanwhile need not wait too.
                    const std::function<void()> waiting =
                        ahead ? std::function<void()>() : std::function<void()>(release_unsynced);
                    try {
                        return _download_chunk_for_offer(
                            fields.streaming, run, index, fields.chunks,
                            [&] { return fetches.stopping() || link_ready(); }, &buffer, waiting);
                    } catch (const TransferCancelled&) {
                        // Given way to a link that came up: the chunk comes over it.
                        if (cancel_seen(run) || !link_ready())
                            throw;
                        return Bytes();
                    } catch (const ChunkRequestFailed&) {
                        // Asked ahead of its turn, while earlier chunks were still being stored
                        // (a relay restarting then fails every request under way): no sealed
                        // chunk is empty, so an empty one has it asked once more in its turn.
                        if (!ahead)
                            throw;
                        return Bytes();
                    }
                });
            }
        };
        // A download that ends early keeps its partial file for a later attempt: what it holds
        // by then leaves the relay as it would have.
        const auto release_what_is_stored = [&] {
            try {
                fetches.stop();
                release_unsynced();
            } catch (...) {
                // Not durable, so it stays on the relay.
            }
        };
        const auto store_chunk = [&](std::int64_t index, ByteView chunk) {
            const std::int64_t expected = _chunk_length(index, fields.chunks, size);
            const auto length = static_cast<std::int64_t>(chunk.size());
            if (length > expected) {
                throw std::runtime_error("Chunk " + std::to_string(index + 1) +
                                         " would make the file larger than offered.");
            }
            if (length < expected) {
                throw std::runtime_error("Chunk " + std::to_string(index + 1) +
                                         " is shorter than the offer says.");
            }
            partial->append(chunk, digest);
        };
        const auto report_progress = [&] {
            received = partial->stored();
            const std::int64_t percent = transfer_percent(received, size);
            nlohmann::json progress = transfer_metrics(received, size, started_at);
            progress["bytes_done"] = received;
            progress["text"] = "Downloaded " + filename + ": " + std::to_string(percent) + "%";
            progress["percent"] = percent;
            _emit("transfer", event(std::move(progress), size));
        };
        const DirectDownload over_link{file_id,        fields.chunks,
                                       size,           file_key,
                                       store_chunk,    [&] { partial->file().sync_data(); },
                                       report_progress};
        // Takes chunks over `link` from `index` while it is up; gives the first chunk not stored
        // and has the relay's fetches go on from there.
        const auto over_link_from = [&](const std::shared_ptr<DirectLink>& link,
                                        std::int64_t index) {
            // What the relay brought is made durable and acknowledged there first.
            fetches.stop();
            release_unsynced();
            _log_path(file_id, filename, "direct",
                      index > start_index ? "a direct connection came up" : "");
            const std::int64_t next = _download_over_link(run, link, over_link, index);
            if (next < fields.chunks) {
                _log_path(file_id, filename, "relay",
                          "the direct connection dropped: " + link->down_reason());
                // Acknowledgements the link may have lost go again through the mailbox: of the
                // chunks it brought, those within the sender's window below `next`. Before the
                // download reports its end, like every acknowledgement.
                std::vector<std::int64_t> again;
                for (std::int64_t chunk = std::max(index, next - _link_window_bound());
                     chunk < next; ++chunk)
                    again.push_back(chunk);
                reacknowledgements.post([this, file_id, again = std::move(again)] {
                    if (_peer_batches_acks()) {
                        _notify_file_chunk_acks(file_id, again);
                    } else {
                        for (const std::int64_t chunk : again)
                            _notify_file_chunk_ack(file_id, chunk);
                    }
                });
                fetches.restart();
                next_fetch = next;
                fetch_ahead();
            }
            return next;
        };
        if (!link_ready())
            fetch_ahead();
        try {
            for (std::int64_t index = start_index; index < fields.chunks; ++index) {
                raise_if_cancelled(run);
                if (const std::shared_ptr<DirectLink> link = direct ? direct_link() : nullptr) {
                    index = over_link_from(link, index) - 1;
                    continue;
                }
                // What is stored already is not held back while the next chunk is slow to come.
                if (!unsynced.empty() && !fetches.wait_ready(sync_wait_left()))
                    release_unsynced();
                Bytes sealed = fetches.take();
                if (const std::shared_ptr<DirectLink> link =
                        sealed.empty() && direct ? direct_link() : nullptr) {
                    index = over_link_from(link, index) - 1;  // this chunk comes over the link
                    continue;
                }
                fetch_ahead();
                if (sealed.empty()) {
                    // After the pause that follows a missing chunk, which gives a relay that was
                    // going away a moment to come back.
                    std::this_thread::sleep_for(
                        std::chrono::duration<double>(timings.chunk_wait_delay_seconds));
                    sealed = _download_chunk_for_offer(fields.streaming, run, index, fields.chunks,
                                                       [] { return false; });
                }
                raise_if_cancelled(run);
                decrypt_chunk_into(file_key, pair_code.session_id, file_id, index, fields.chunks,
                                   sealed, plaintext);
                spare.push_back(std::move(sealed));
                store_chunk(index, plaintext);
                if (unsynced.empty())
                    first_unsynced_at = monotonic_now();
                unsynced.push_back(index);
                if (unsynced.size() >= std::max<std::size_t>(timings.sync_batch_chunks, 1) ||
                    sync_wait_left() <= 0)
                    release_unsynced();
                report_progress();
            }
        } catch (const TransferCancelled&) {
            if (cancel_cause(run) == CancelCause::here)
                release_what_is_stored();
            throw;
        } catch (...) {
            release_what_is_stored();
            throw;
        }
        fetches.stop();
        release_unsynced();
        syncs.finish();  // every chunk is released once the syncs are done
        releases.finish();
        reacknowledgements.finish();

        partial->finish(size, timings.sync_batch_chunks > 0);
        if (member_text(offer, "sha256") != digest.hex_digest()) {
            partial->end(true);
            throw std::runtime_error("Downloaded file hash did not match.");
        }
        const std::string final_path = path_text(
            tree ? folder_placements_.place(destination_dir, detail::offer_sending(offer, file_id),
                                            *tree, partial->file())
                 : _store_flat(partial->file(), destination_dir, filename));
        partial->placed();
        nlohmann::json received_event = {{"id", file_id},
                                         {"filename", filename},
                                         {"size", received},
                                         {"path", final_path},
                                         {"text", "Received " + filename + " -> " + final_path}};
        add_offer_folder_members(received_event, offer);
        end_run();
        _emit("received", std::move(received_event));
    } catch (const TransferCancelled&) {
        const CancelCause cause = cancel_cause(run);
        const std::string reason = peer_failure(run);
        // A sender that cancelled, or that was told of this cancel, removes its chunks from the
        // relay; otherwise they stay there, and the partial file is kept for a Retry to resume.
        // One that left before the last chunk sends the file anew when it is back: the partial
        // file is kept for that offer.
        const bool left = cause == CancelCause::peer_left;
        const bool retryable = cause == CancelCause::here || left;
        if (partial && partial->end(!retryable) && left)
            _keep_partial_for_reoffer(offer, destination_dir, file_id);
        end_run();
        if (!reason.empty()) {
            _emit("error", event({{"bytes_done", received},
                                  {"resumable", false},
                                  {"text", "File download failed: The sender reported: " + reason}},
                                 offered_size));
        } else {
            const bool by_peer = cause == CancelCause::peer;
            nlohmann::json ended = {{"text", "Canceled receiving " + filename +
                                                 (by_peer ? ": the sender canceled it." : ".")},
                                    {"by_peer", by_peer},
                                    {"retryable", retryable}};
            if (left) {
                const std::string name = _peer_name();
                ended["text"] = "Stopped receiving " + filename + ": " + name +
                                " left. What arrived is kept, and the download resumes from it "
                                "when " +
                                name + " sends the file again.";
                ended["peer_left"] = true;
            }
            _emit("cancelled", event(std::move(ended), offered_size));
        }
    } catch (const std::exception& error) {
        // A sender that hears of it stops now (and removes its chunks) instead of waiting for
        // acknowledgements that will not come; nothing is left to resume then.
        const bool room = dynamic_cast<const detail::NotEnoughRoom*>(&error) != nullptr;
        bool told = false;
        if (room) {
            _decline_with_reason(offer, error.what());
            told = true;
        } else if (is_safe_file_id(file_id)) {
            told = _tell_peer_failed(file_id, error.what());
        }
        // What a later attempt can resume: a partial file with something in it, kept.
        const bool resumable = partial && partial->exists() && partial->stored() > 0 && !told;
        if (partial)
            partial->end(told);
        end_run();
        _emit("error", event({{"bytes_done", received},
                              {"resumable", resumable},
                              {"text", std::string("File download failed: ") + error.what()}},
                             offered_size));
    }
}

Bytes SecureSession::_download_chunk_for_offer(bool streaming, const TransferRun& run,
                                               std::int64_t index, std::int64_t total_chunks,
                                               const std::function<bool()>& unwanted, Bytes* reuse,
                                               const std::function<void()>& waiting) {
    const std::string& file_id = run.id;
    const std::string number = _chunk_label(index, total_chunks);
    if (!streaming) {
        return with_retries(
            [&] {
                return relay.download_chunk(pair_code.session_id, file_id, index, true, {}, reuse);
            },
            "download chunk " + number, file_id);
    }
    double deadline = monotonic_now() + timings.chunk_wait_timeout_seconds;
    // A relay that holds answers keeps a request for a missing chunk until it is stored; any
    // other is asked again after a pause, and so is one whose 404 came long before its wait.
    const double hold = relay_holds_answers_ ? timings.chunk_hold_seconds : 0.0;
    const auto given_up = [&] { return cancel_seen(run) || unwanted(); };
    std::int64_t waits = 0;
    bool peer_paused = false;
    RelayBackoff outage = _relay_backoff();
    for (;;) {
        if (given_up())
            throw TransferCancelled("");
        // Chunks on the relay still come after the sender left; one missing when asked for
        // after that never will. While the sender is offline the wait has no bound.
        const PeerWait peer = _peer_wait_round(run, deadline, peer_paused);
        const double asked_at = monotonic_now();
        try {
            return relay.download_chunk(pair_code.session_id, file_id, index, true,
                                        {hold, given_up}, reuse);
        } catch (const RelayError& error) {
            if (given_up())  // a held request given up for a cancel
                throw TransferCancelled("");
            const std::string text = error.what();
            const std::string failure = "Could not download chunk " + number + ": " + text;
            if (error.transient()) {
                const std::optional<double> pause =
                    outage.next(monotonic_now(), error.retry_after_seconds());
                if (!pause)
                    throw ChunkRequestFailed(failure + _outage_passed_text(outage));
                stop_.wait_for(*pause);
                // The sender cannot store chunks meanwhile either: the outage is no wait for it.
                deadline = std::max(deadline, monotonic_now() + timings.chunk_wait_timeout_seconds);
                continue;
            }
            outage.reset();
            if (text.find("404") == std::string::npos)
                throw ChunkRequestFailed(failure);
            if (peer.gone)
                _end_for_departed_peer(run);
            if (monotonic_now() >= deadline)
                throw std::runtime_error(failure);
        }
        ++waits;
        if (!peer.paused && (waits == 1 || waits == 5 || waits % 20 == 0)) {
            _log_for_transfer(file_id, "Waiting for chunk " + number + " to arrive.");
        }
        if (waiting)
            waiting();
        if (hold == 0.0 || monotonic_now() - asked_at < hold / 2) {
            std::this_thread::sleep_for(
                std::chrono::duration<double>(timings.chunk_wait_delay_seconds));
        }
    }
}

void SecureSession::_ack_delete_chunk(const std::string& file_id, std::int64_t index,
                                      std::int64_t total_chunks) {
    try {
        with_retries([&] { relay.delete_chunk(pair_code.session_id, file_id, index); },
                     "delete relay chunk " + _chunk_label(index, total_chunks), file_id);
    } catch (const std::exception& error) {
        _log_for_transfer(file_id, std::string("Downloaded chunk was saved locally, but the relay "
                                               "cleanup acknowledgement failed: ") +
                                       error.what());
    }
}

void SecureSession::_notify_file_chunk_ack(const std::string& file_id, std::int64_t index) {
    // Nobody reads it any more.
    if (peer_state() == PeerState::left)
        return;
    // A streaming sender counts its file sent only once every chunk is acknowledged. Other
    // chunks' acknowledgements may be posted at the same time: the sender counts them as a set.
    try {
        with_retries(
            [&] {
                _post_secure(
                    "file_chunk_ack",
                    {{"file_id", file_id}, {"index", index}, {"sent_at", wall_clock_now()}}, false);
            },
            "acknowledge chunk " + std::to_string(index + 1), file_id);
    } catch (const std::exception& error) {
        _log_for_transfer(file_id,
                          std::string("Could not notify sender of chunk cleanup: ") + error.what());
    }
}

void SecureSession::_notify_file_chunk_acks(const std::string& file_id,
                                            const std::vector<std::int64_t>& indexes) {
    if (peer_state() == PeerState::left || indexes.empty())
        return;
    for (std::size_t first = 0; first < indexes.size(); first += MAX_CHUNKS_PER_ACK_MESSAGE) {
        const std::size_t last = std::min(indexes.size(), first + MAX_CHUNKS_PER_ACK_MESSAGE);
        const nlohmann::json ranges =
            chunk_ack_ranges({indexes.begin() + static_cast<std::ptrdiff_t>(first),
                              indexes.begin() + static_cast<std::ptrdiff_t>(last)});
        try {
            with_retries(
                [&] {
                    send_secure(
                        "file_chunk_acks",
                        {{"file_id", file_id}, {"ranges", ranges}, {"sent_at", wall_clock_now()}});
                },
                "acknowledge " + std::to_string(last - first) + " chunks", file_id);
        } catch (const std::exception& error) {
            _log_for_transfer(
                file_id, std::string("Could not notify sender of chunk cleanup: ") + error.what());
        }
    }
}

}  // namespace velorin
