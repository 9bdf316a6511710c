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
#include "velorin/files/partial_file.hpp"
#include "velorin/files/safe_filename.hpp"
#include "velorin/session/chunk_pipeline.hpp"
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

// What sits at `path`, links not followed.
fs::file_type _file_type(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    return error ? fs::file_type::not_found : status.type();
}

// Only our own regular partial file is ever deleted or read, never what a link points to.
void _require_regular_or_missing(const fs::path& path) {
    const fs::file_type type = _file_type(path);
    if (type == fs::file_type::not_found || type == fs::file_type::regular)
        return;
    const std::string what = type == fs::file_type::symlink     ? "a symbolic link"
                             : type == fs::file_type::directory ? "a folder"
                                                                : "not a regular file";
    throw std::runtime_error("Refusing to use " + path_text(path) + ": it is " + what + ".");
}

// A plain file goes directly into the destination folder under a free name.
fs::path _store_flat(const fs::path& partial, const fs::path& destination_dir,
                     const std::string& filename) {
    const fs::path wanted = destination_dir / utf8_path(filename);
    const fs::path chosen = unique_path(wanted);
    if (destination_dir / chosen.filename() != chosen) {
        throw std::runtime_error("Refusing to store " + filename +
                                 " outside the destination folder.");
    }
    // A file can take the chosen name before the move (the user, or a second download of the
    // same name finishing at once): it is never replaced.
    return move_to_free_name(partial, wanted, chosen);
}

void _remove_partial(const fs::path& path) {
    if (_file_type(path) != fs::file_type::regular)
        return;
    std::error_code error;
    fs::remove(path, error);
}

}  // namespace

void SecureSession::download_offer(const nlohmann::json& offer, const fs::path& destination_dir) {
    // Begun here rather than on the worker's thread, so that a Cancel pressed right after the
    // download was asked for reaches it.
    const TransferRun run = begin_transfer_run(detail::offer_file_id(offer));
    _note_receiving(run);
    try {
        _run_detached([this, offer, destination_dir, run] {
            _download_offer_worker(offer, destination_dir, run);
        });
    } catch (...) {
        end_transfer_run(run);
        throw;
    }
}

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

void SecureSession::_download_offer_worker(const nlohmann::json& offer,
                                           const fs::path& destination_dir,
                                           const TransferRun& run) {
    const std::shared_ptr<const SessionKeys> session_keys = keys();
    if (!session_keys) {
        _emit("error", {{"text", "Secure session is not ready."}});
        end_transfer_run(run);
        return;
    }
    const std::string file_id = detail::offer_file_id(offer);
    const std::string filename = detail::offer_safe_filename(offer);
    const nlohmann::json* offered = json_member(offer, "size");
    const nlohmann::json offered_size = offered != nullptr ? *offered : nlohmann::json(0);
    std::int64_t received = 0;
    fs::path partial;  // stays empty until the file ID is known to be safe in a path
    const auto event = [&](nlohmann::json members, const nlohmann::json& size) {
        nlohmann::json payload = {
            {"id", file_id}, {"direction", "receive"}, {"filename", filename}, {"size", size}};
        add_offer_folder_members(payload, offer);
        payload.update(members);
        return payload;
    };
    try {
        if (!is_safe_file_id(file_id))
            throw std::runtime_error("The file offer has an invalid file ID.");
        const std::optional<TreePlace> tree = detail::offer_tree_place(offer, destination_dir);
        partial = partial_file_path(destination_dir, filename, file_id);
        const detail::OfferFields fields = detail::read_offer_fields(offer);
        const std::int64_t size = fields.size;
        const SecureBytes file_key =
            derive_file_key(session_keys->master_key, file_id, fields.salt);
        Sha256 digest;
        const double started_at = monotonic_now();
        fs::create_directories(destination_dir);
        _take_kept_partial(offer, destination_dir, partial);

        const std::int64_t start_index =
            _prepare_partial_download(partial, size, fields.chunk_size, fields.chunks, digest);
        if (_file_type(partial) == fs::file_type::regular) {
            received = std::min(static_cast<std::int64_t>(fs::file_size(partial)), size);
        }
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

        PartialFile output = PartialFile::open_append(partial);
        Bytes plaintext;
        plaintext.reserve(CHUNK_SIZE);
        // Fetches the next chunks while this thread stores them one after another. Each fetch
        // reads into a buffer that an earlier chunk left (made here, not on a worker thread, so
        // that the memory stays in one place): the pipeline's depth plus the one being stored.
        ChunkPipeline fetches(_chunk_pipeline_depth(fields.chunks - start_index));
        const bool ahead = fetches.depth() > 1;
        // With fetches ahead, each stored chunk's delete goes on a thread of its own and then
        // its acknowledgement on another, both still in order, while the next chunk is stored.
        // Each is a round trip: one after the other on a single thread they would hold a
        // distant relay to one chunk per two round trips; in two stages the next chunk's delete
        // overlaps this chunk's acknowledgement. Declared first, the acknowledgements outlive
        // the deletes that hand them on.
        SerialWorker acknowledgements;
        SerialWorker deletes;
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
                fetches.submit([this, &run, &fetches, &fields, ahead, index = next_fetch,
                                buffer = std::move(buffer)]() mutable {
                    raise_if_cancelled(run);
                    try {
                        return _download_chunk_for_offer(
                            fields.streaming, run, index, fields.chunks,
                            [&fetches] { return fetches.stopping(); }, &buffer);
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
        fetch_ahead();
        for (std::int64_t index = start_index; index < fields.chunks; ++index) {
            raise_if_cancelled(run);
            Bytes sealed = fetches.take();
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
            if (static_cast<std::int64_t>(plaintext.size()) > size - received) {
                throw std::runtime_error("Chunk " + std::to_string(index + 1) +
                                         " would make the file larger than offered.");
            }
            output.append(plaintext);
            if (ahead) {
                deletes.post([this, &acknowledgements, file_id, index, chunks = fields.chunks] {
                    _ack_delete_chunk(file_id, index, chunks);
                    acknowledgements.post(
                        [this, file_id, index] { _notify_file_chunk_ack(file_id, index); });
                });
            } else {
                _ack_delete_chunk(file_id, index, fields.chunks);
                _notify_file_chunk_ack(file_id, index);
            }
            digest.update(plaintext);
            received += static_cast<std::int64_t>(plaintext.size());
            const std::int64_t percent = transfer_percent(received, size);
            nlohmann::json progress = transfer_metrics(received, size, started_at);
            progress["bytes_done"] = received;
            progress["text"] = "Downloaded " + filename + ": " + std::to_string(percent) + "%";
            progress["percent"] = percent;
            _emit("transfer", event(std::move(progress), size));
        }
        fetches.stop();
        deletes.finish();  // every acknowledgement is posted once the deletes are done
        acknowledgements.finish();
        output.close();

        if (member_text(offer, "sha256") != digest.hex_digest()) {
            _remove_partial(partial);
            throw std::runtime_error("Downloaded file hash did not match.");
        }
        const std::string final_path = path_text(
            tree ? folder_placements_.place(destination_dir, detail::offer_sending(offer, file_id),
                                            *tree, partial)
                 : _store_flat(partial, destination_dir, filename));
        nlohmann::json received_event = {{"id", file_id},
                                         {"filename", filename},
                                         {"size", size},
                                         {"path", final_path},
                                         {"text", "Received " + filename + " -> " + final_path}};
        add_offer_folder_members(received_event, offer);
        _emit("received", std::move(received_event));
    } catch (const TransferCancelled&) {
        const CancelCause cause = cancel_cause(run);
        // A sender that cancelled, or that was told of this cancel, removes its chunks from the
        // relay; otherwise they stay there, and the partial file is kept for a Retry to resume.
        // One that left before the last chunk sends the file anew when it is back: the partial
        // file is kept for that offer.
        const bool left = cause == CancelCause::peer_left;
        const bool retryable = cause == CancelCause::here || left;
        if (!retryable && !partial.empty())
            _remove_partial(partial);
        if (left && !partial.empty())
            _keep_partial_for_reoffer(offer, destination_dir, partial);
        const bool by_peer = cause == CancelCause::peer;
        nlohmann::json ended = {{"text", "Canceled receiving " + filename +
                                             (by_peer ? ": the sender canceled it." : ".")},
                                {"by_peer", by_peer},
                                {"retryable", retryable}};
        if (left) {
            const std::string name = _peer_name();
            ended["text"] = "Stopped receiving " + filename + ": " + name +
                            " left. What arrived is kept, and the download resumes from it when " +
                            name + " sends the file again.";
            ended["peer_left"] = true;
        }
        _emit("cancelled", event(std::move(ended), offered_size));
    } catch (const std::exception& error) {
        const bool resumable = !partial.empty() && _file_type(partial) == fs::file_type::regular;
        _emit("error", event({{"bytes_done", received},
                              {"resumable", resumable},
                              {"text", std::string("File download failed: ") + error.what()}},
                             offered_size));
    }
    end_transfer_run(run);
}

Bytes SecureSession::_download_chunk_for_offer(bool streaming, const TransferRun& run,
                                               std::int64_t index, std::int64_t total_chunks,
                                               const std::function<bool()>& unwanted,
                                               Bytes* reuse) {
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
    try {
        send_secure("file_chunk_ack",
                    {{"file_id", file_id}, {"index", index}, {"sent_at", wall_clock_now()}});
    } catch (const std::exception& error) {
        _log_for_transfer(file_id,
                          std::string("Could not notify sender of chunk cleanup: ") + error.what());
    }
}

std::int64_t SecureSession::_prepare_partial_download(const fs::path& partial_path,
                                                      std::int64_t size, std::int64_t chunk_size,
                                                      std::int64_t total_chunks, Sha256& digest) {
    _require_regular_or_missing(partial_path);
    if (_file_type(partial_path) == fs::file_type::not_found)
        return 0;
    const auto existing = static_cast<std::int64_t>(fs::file_size(partial_path));
    // A crash in the middle of an append leaves part of a chunk at the end. The chunks before it
    // are already gone from the relay while that one is still there (each delete follows its
    // append), so only the torn part is cut off and its chunk fetched again.
    const std::int64_t whole = existing == size ? existing : existing - existing % chunk_size;
    const std::int64_t start_index = existing == size ? total_chunks : whole / chunk_size;
    if (existing > size || start_index > total_chunks) {
        fs::remove(partial_path);
        return 0;
    }
    if (whole != existing)
        PartialFile::open_append(partial_path).truncate(static_cast<std::uint64_t>(whole));
    PartialFile kept = PartialFile::open_read(partial_path);
    Bytes block(CHUNK_SIZE);
    for (;;) {
        const std::size_t length = kept.read(block);
        if (length == 0)
            break;
        digest.update(ByteView(block.data(), length));
    }
    return start_index;
}

}  // namespace velorin
