// SPDX-License-Identifier: Apache-2.0
// Sending files: the mode, the hashing pass, the offer, sealed chunk uploads and the clean-up of
// a send that did not finish.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "velorin/common/lenient_json.hpp"
#include "velorin/direct/direct_link.hpp"
#include "velorin/files/safe_filename.hpp"
#include "velorin/session/chunk_pipeline.hpp"
#include "velorin/session/legacy_room.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;

std::int64_t _chunk_count(std::int64_t size) {
    const auto chunk = static_cast<std::int64_t>(CHUNK_SIZE);
    return std::max<std::int64_t>(1, size / chunk + (size % chunk != 0 ? 1 : 0));
}

// Reads a file block by block into the caller's buffer.
class BlockReader {
  public:
    explicit BlockReader(const fs::path& path) : path_(path), stream_(path, std::ios::binary) {
        if (!stream_.is_open()) {
            throw std::runtime_error("Could not open " + path_text(path) + ": " +
                                     std::strerror(errno));
        }
    }

    // Moves to `offset` bytes from the start.
    void skip_to(std::int64_t offset) {
        stream_.clear();
        stream_.seekg(offset);
        if (!stream_)
            throw std::runtime_error("Could not read " + path_text(path_) + ".");
    }

    // Up to buffer.size() bytes; 0 at the end of the file.
    std::size_t read(Bytes& buffer) {
        stream_.read(reinterpret_cast<char*>(buffer.data()),
                     static_cast<std::streamsize>(buffer.size()));
        if (stream_.bad())
            throw std::runtime_error("Could not read " + path_text(path_) + ".");
        const auto got = static_cast<std::size_t>(stream_.gcount());
        stream_.clear();  // a short read at the end sets eof and fail; the next read gives 0
        return got;
    }

  private:
    fs::path path_;
    std::ifstream stream_;
};

// One chunk's upload as a pipeline task; it gives the sealed buffer back for the next chunk.
ChunkPipeline::Task _chunk_upload(SecureSession& session, const TransferRun& run,
                                  std::int64_t index, std::int64_t total_chunks, Bytes sealed) {
    return [&session, &run, index, total_chunks, sealed = std::move(sealed)]() mutable {
        // A cancel reaches the uploads that have not started yet.
        session.raise_if_cancelled(run);
        const std::string label =
            "upload chunk " + std::to_string(index + 1) + "/" + std::to_string(total_chunks);
        session.with_retries(
            [&] {
                session.relay.upload_chunk(session.pair_code.session_id, run.id, index, sealed);
            },
            label, run.id);
        return std::move(sealed);
    };
}

// One chunk over a direct link as a pipeline task. A link that goes down first ends the task
// without a failure: the send sees the link down and takes the relay from the first chunk not
// acknowledged.
ChunkPipeline::Task _chunk_over_link(SecureSession& session, const TransferRun& run,
                                     std::shared_ptr<DirectLink> link, std::int64_t index,
                                     Bytes sealed) {
    return [&session, &run, link = std::move(link), index, sealed = std::move(sealed)]() mutable {
        session.raise_if_cancelled(run);
        link->send_chunk(run.id, index, std::move(sealed),
                         [&] { return session.cancel_seen(run); });
        session.raise_if_cancelled(run);
        return Bytes();
    };
}

}  // namespace

void SecureSession::send_file(const fs::path& path) {
    if (const std::optional<std::string> failure =
            _run_detached([this, path] { _send_file_worker(path); })) {
        _emit("error", {{"text", "File send failed: " + *failure}});
    }
}

SendOutcome SecureSession::_send_file_worker(const fs::path& path, const FolderMember* member,
                                             std::deque<UnacknowledgedSend>* later) {
    const std::shared_ptr<const SessionKeys> session_keys = keys();
    if (!session_keys) {
        _emit("error", {{"text", "Pair with your peer before sending a file."}});
        return SendOutcome::failed;
    }
    SendOutcome outcome = SendOutcome::failed;
    std::string file_id;
    TransferRun run;  // begun as soon as the file ID exists
    std::string filename = path_text(path.filename());
    std::int64_t size = 0;
    std::vector<std::int64_t> submitted_chunks;  // in upload order
    bool offered = false;                        // the receiver knows of the file
    std::future<void> offer_post;                // a streaming offer under way
    // Waits for the offer's post; a failed one is rethrown.
    const auto settle_offer = [&] {
        if (offer_post.valid()) {
            offer_post.get();
            offered = true;
        }
    };
    const auto event = [&](nlohmann::json members) {
        nlohmann::json payload = {
            {"id", file_id}, {"direction", "send"}, {"filename", filename}, {"size", size}};
        if (member != nullptr)
            add_folder_members(payload, *member);
        payload.update(members);
        return payload;
    };
    try {
        const fs::path resolved = fs::weakly_canonical(fs::absolute(path));
        if (!fs::is_regular_file(resolved))
            throw std::runtime_error(path_text(resolved));
        filename = path_text(resolved.filename());
        file_id = new_file_id();
        run = begin_transfer_run(file_id, member != nullptr ? member->folder_run : 0);
        const Bytes salt = new_file_salt();
        const SecureBytes file_key = derive_file_key(session_keys->master_key, file_id, salt);
        size = static_cast<std::int64_t>(fs::file_size(resolved));
        const std::int64_t total_chunks = _chunk_count(size);
        std::int64_t sent_bytes = 0;
        const double started_at = monotonic_now();

        const bool streaming = peer_supports_streaming();
        if (!streaming) {
            // Fails at once rather than at the last chunk, with nothing uploaded.
            const std::string no_room =
                legacy_room_failure(filename, static_cast<std::uint64_t>(size), relay_limits_);
            if (!no_room.empty())
                throw std::runtime_error(no_room);
        }
        const bool folder_paths =
            member != nullptr &&
            peer_capabilities().count(std::string(FOLDER_PATHS_CAPABILITY)) != 0;
        const auto offer = [&](const std::string& sha256) {
            nlohmann::json payload = {
                {"file_id", file_id},     {"filename", filename},       {"size", size},
                {"chunks", total_chunks}, {"chunk_size", CHUNK_SIZE},   {"salt", b64e(salt)},
                {"sha256", sha256},       {"sent_at", wall_clock_now()}};
            if (streaming)
                payload["streaming"] = true;
            if (folder_paths) {
                payload["relative_path"] = member->relative_path;
                payload["folder_id"] = member->folder_id;
                payload["folder_files"] = member->folder_files;
                payload["folder_size"] = member->folder_size;
            }
            return payload;
        };

        // The block buffer of this send, and one sealed buffer per chunk upload under way.
        Bytes block(CHUNK_SIZE);
        if (streaming) {
            const std::string digest =
                _hash_file_for_offer(resolved, run, event(nlohmann::json::object()), block);
            raise_if_cancelled(run);
            _end_if_peer_left(run);
            start_chunk_ack_tracking(file_id);
            // The offer goes up while the first chunks do (a receiver waits for a chunk that is
            // not stored yet), so that a one-chunk file costs one round trip and not two.
            offer_post = std::async(std::launch::async, [this, payload = offer(digest)] {
                send_secure("file_offer", payload);
            });
        } else {
            _emit("transfer",
                  event({{"text", "Encrypting and uploading " + filename + "."}, {"percent", 0}}));
        }

        // A streaming receiver that acknowledged every chunk has the file, even when it left (or
        // a cancel came) before the last upload's answer did.
        const auto raise_unless_received = [&] {
            if (cancel_seen(run) && !(streaming && !stop_.is_set() &&
                                      _all_acknowledged({run, submitted_chunks, nlohmann::json()})))
                raise_if_cancelled(run);
        };
        Sha256 running;
        const std::string verb = streaming ? "Streamed " : "Uploaded ";
        const auto report_uploaded = [&](std::size_t length) {
            sent_bytes += static_cast<std::int64_t>(length);
            const std::int64_t percent = transfer_percent(sent_bytes, size);
            nlohmann::json progress = transfer_metrics(sent_bytes, size, started_at);
            progress["bytes_done"] = sent_bytes;
            progress["text"] = verb + filename + ": " + std::to_string(percent) + "%";
            progress["percent"] = percent;
            _emit("transfer", event(std::move(progress)));
        };
        {
            BlockReader reader(resolved);
            // Ends (its uploads with it) before anything below or the clean-up of a failed send.
            ChunkPipeline uploads(_chunk_pipeline_depth(total_chunks));
            std::deque<std::size_t> lengths;  // of the chunks under way, oldest first
            std::vector<Bytes> spare;         // sealed buffers whose upload has ended
            const auto drain = [&] {
                while (uploads.pending() > 0) {
                    spare.push_back(uploads.take());
                    raise_unless_received();
                    report_uploaded(lengths.front());
                    lengths.pop_front();
                }
            };
            // With a peer that connects directly the chunks go over the link while one is up
            // and the receiver asks for them, through the relay otherwise.
            const bool direct = streaming && _direct_agreed();
            std::shared_ptr<DirectLink> link;  // the path of the chunks submitted now; null: relay
            bool path_told = false;
            // The receiver asks only once it has the offer: a failed post ends the send here.
            if (direct)
                settle_offer();
            if (direct && !_link_wanting(run)) {
                _log_path(file_id, filename, "relay");
                path_told = true;
            }
            std::int64_t submitted_end = 0;       // every chunk below was submitted at least once
            std::vector<std::int64_t> leftovers;  // on the relay again after the link dropped
            // Where the chunks go on from when the path changes: after a dropped link the first
            // chunk not acknowledged (queued or sent is not delivered), after a link came up the
            // first the receiver asks for.
            const auto changed_path = [&]() -> std::optional<std::int64_t> {
                if (!direct)
                    return std::nullopt;
                if (link) {
                    if (link->is_up())
                        return std::nullopt;
                    _log_path(file_id, filename, "relay",
                              "the direct connection dropped: " + link->down_reason());
                    link.reset();
                    path_told = true;
                    const std::int64_t first = _first_unacknowledged(file_id, submitted_end);
                    for (std::int64_t i = first;
                         i < std::min(submitted_end, first + _link_window_bound()); ++i)
                        leftovers.push_back(i);
                    return first;
                }
                const std::shared_ptr<DirectLink> current = direct_link();
                const std::optional<ChunkRange> want =
                    current ? current->wanted(file_id, [] { return true; }) : std::nullopt;
                if (!want)
                    return std::nullopt;
                link = current;
                _log_path(file_id, filename, "direct",
                          path_told ? "a direct connection came up" : "");
                path_told = true;
                return std::max<std::int64_t>(want->first, 0);
            };
            const auto link_wants_file = [&] { return direct && !link && _link_wants(file_id); };
            // Past the last chunk: true when chunks must go again, from `index` on (a link went
            // down before it acknowledged them, so they go through the relay).
            const auto send_again = [&](std::int64_t& index) {
                drain();
                if (!link)
                    return false;
                // Sent over a link is delivered only once acknowledged.
                wait_for_every_ack(run, submitted_chunks, [&] { return !link->is_up(); });
                const std::optional<std::int64_t> restart = changed_path();
                if (!restart || *restart >= total_chunks)
                    return false;
                reader.skip_to(*restart * static_cast<std::int64_t>(CHUNK_SIZE));
                sent_bytes = std::min(size, *restart * static_cast<std::int64_t>(CHUNK_SIZE));
                index = *restart;
                return true;
            };
            for (std::int64_t index = 0; index < total_chunks || send_again(index); ++index) {
                raise_if_cancelled(run);
                // Nobody could ever open what goes up once the receiver left; while it is only
                // offline the chunks wait on the relay, within the window.
                _end_if_peer_left(run);
                if (const std::optional<std::int64_t> restart = changed_path()) {
                    drain();
                    // Put on the relay at or after where the link takes over: never fetched.
                    if (link) {
                        std::vector<std::int64_t> unfetched;
                        for (std::int64_t i = *restart; i < submitted_end; ++i)
                            unfetched.push_back(i);
                        _cleanup_uploaded_chunks(file_id, unfetched);
                    }
                    const std::int64_t at = std::min(*restart, total_chunks);
                    reader.skip_to(at * static_cast<std::int64_t>(CHUNK_SIZE));
                    sent_bytes = std::min(size, at * static_cast<std::int64_t>(CHUNK_SIZE));
                    index = at - 1;
                    continue;
                }
                // What the receiver holds already (resuming from a partial file) is not sent.
                if (const std::int64_t held = streaming ? _chunks_held(file_id) : 0; index < held) {
                    const std::int64_t skip_to = std::min(held, total_chunks);
                    const std::int64_t skipped =
                        std::min(size, skip_to * static_cast<std::int64_t>(CHUNK_SIZE)) -
                        index * static_cast<std::int64_t>(CHUNK_SIZE);
                    reader.skip_to(skip_to * static_cast<std::int64_t>(CHUNK_SIZE));
                    sent_bytes += skipped;
                    index = skip_to - 1;
                    continue;
                }
                const std::size_t length = reader.read(block);
                const ByteView plaintext(block.data(), length);
                if (!streaming)
                    running.update(plaintext);
                Bytes sealed;
                if (!spare.empty()) {
                    sealed = std::move(spare.back());
                    spare.pop_back();
                }
                encrypt_chunk_into(file_key, pair_code.session_id, file_id, index, total_chunks,
                                   plaintext, sealed);
                if (link) {
                    uploads.submit(_chunk_over_link(*this, run, link, index, std::move(sealed)));
                } else {
                    uploads.submit(
                        _chunk_upload(*this, run, index, total_chunks, std::move(sealed)));
                }
                // Counted in the relay window from now on, and removed by the clean-up.
                if (index >= submitted_end) {
                    submitted_chunks.push_back(index);
                    submitted_end = index + 1;
                }
                lengths.push_back(length);
                std::optional<std::size_t> uploaded;
                if (uploads.full()) {
                    spare.push_back(uploads.take());
                    uploaded = lengths.front();
                    lengths.pop_front();
                }
                raise_unless_received();
                // No acknowledgement comes before the offer is posted.
                settle_offer();
                if (streaming)
                    wait_for_relay_window(run, submitted_chunks, link_wants_file);
                if (uploaded)
                    report_uploaded(*uploaded);
            }
            if (!leftovers.empty()) {
                // Chunks the receiver had stored before the link dropped, uploaded again: it
                // never fetches those. Once all are acknowledged none is needed, and the send is
                // done without waiting for their removal.
                wait_for_every_ack(run, submitted_chunks);
                _run_detached(
                    [this, file_id, leftovers] { _cleanup_uploaded_chunks(file_id, leftovers); });
            }
        }
        settle_offer();
        raise_unless_received();
        if (!streaming) {
            send_secure("file_offer", offer(running.hex_digest()));
        } else if (later != nullptr) {
            later->push_back({run, submitted_chunks, event(nlohmann::json::object())});
            return SendOutcome::acknowledging;
        } else {
            // Sent means received: the receiver has stored every chunk (a chunk on the relay is
            // not the file at the receiver).
            UnacknowledgedSend send{run, submitted_chunks, event(nlohmann::json::object())};
            return _settle_send(send);
        }
        _emit("transfer", event({{"bytes_done", size},
                                 {"rate_bps", 0},
                                 {"eta_seconds", 0},
                                 {"text", "Sent " + filename + "."},
                                 {"percent", 100}}));
        outcome = SendOutcome::sent;
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        try {
            settle_offer();
        } catch (...) {
            // The upload's failure is the one told; the receiver never heard of the file.
        }
        outcome = _end_failed_send(run, submitted_chunks, offered, event(nlohmann::json::object()),
                                   failure);
    }
    end_transfer_run(run);
    forget_chunk_acks(file_id);
    return outcome;
}

SendOutcome SecureSession::_settle_send(UnacknowledgedSend& send) {
    SendOutcome outcome = SendOutcome::sent;
    try {
        wait_for_every_ack(send.run, send.chunks);
        // Chunks that went up before the receiver said it held them will never be fetched.
        if (const std::int64_t held = _chunks_held(send.run.id); held > 0) {
            std::vector<std::int64_t> unwanted;
            std::copy_if(send.chunks.begin(), send.chunks.end(), std::back_inserter(unwanted),
                         [&](std::int64_t i) { return i < held; });
            _cleanup_uploaded_chunks(send.run.id, unwanted);
        }
        nlohmann::json sent = send.event;
        sent.update({{"bytes_done", send.event.at("size")},
                     {"rate_bps", 0},
                     {"eta_seconds", 0},
                     {"text", "Sent " + send.event.at("filename").get<std::string>() + "."},
                     {"percent", 100}});
        _emit("transfer", std::move(sent));
    } catch (...) {
        outcome =
            _end_failed_send(send.run, send.chunks, true, send.event, std::current_exception());
    }
    end_transfer_run(send.run);
    forget_chunk_acks(send.run.id);
    return outcome;
}

bool SecureSession::_all_acknowledged(const UnacknowledgedSend& send) {
    std::lock_guard lock(chunk_ack_mutex_);
    const auto entry = chunk_acks_.find(send.run.id);
    return entry != chunk_acks_.end() &&
           std::all_of(send.chunks.begin(), send.chunks.end(),
                       [&](std::int64_t index) { return entry->second.count(index) != 0; });
}

SendOutcome SecureSession::_end_failed_send(const TransferRun& run,
                                            const std::vector<std::int64_t>& chunks, bool offered,
                                            const nlohmann::json& base,
                                            std::exception_ptr failure) {
    const std::string file_id = run.id;
    const std::string filename = member_text(base, "filename");
    const auto event = [&](nlohmann::json members) {
        nlohmann::json payload = base;
        payload.update(members);
        return payload;
    };
    try {
        std::rethrow_exception(failure);
    } catch (const TransferCancelled&) {
        _cleanup_uploaded_chunks(file_id, chunks);
        const std::string reason = peer_failure(run);
        if (!reason.empty()) {
            // The receiver failed and said why: this send failed with it.
            _emit("error", event({{"text", "File send failed: The receiver reported: " + reason}}));
            return SendOutcome::failed;
        }
        const CancelCause cause = cancel_cause(run);
        const bool by_peer = cause == CancelCause::peer;
        nlohmann::json ended = {{"text", "Canceled sending " + filename +
                                             (by_peer ? ": the receiver canceled it." : ".")},
                                {"by_peer", by_peer}};
        if (cause == CancelCause::peer_left) {
            ended["text"] = "Stopped sending " + filename + ": " + _peer_name() + " left.";
            ended["peer_left"] = true;
        }
        _emit("cancelled", event(std::move(ended)));
        return SendOutcome::cancelled;
    } catch (const std::exception& error) {
        // A receiver that knows of the file stops waiting for chunks that will not come.
        if (offered)
            _tell_peer_failed(file_id, error.what());
        _cleanup_uploaded_chunks(file_id, chunks);
        _emit("error", event({{"text", std::string("File send failed: ") + error.what()}}));
    } catch (...) {
        _cleanup_uploaded_chunks(file_id, chunks);
        _emit("error", event({{"text", "File send failed: unknown error"}}));
    }
    return SendOutcome::failed;
}

std::string SecureSession::_hash_file_for_offer(const fs::path& path, const TransferRun& run,
                                                const nlohmann::json& base, Bytes& buffer) {
    Sha256 digest;
    std::int64_t done = 0;
    const double started_at = monotonic_now();
    const std::string filename = base.at("filename").get<std::string>();
    const std::int64_t size = base.at("size").get<std::int64_t>();
    nlohmann::json first = base;
    first["text"] = "Preparing " + filename + ".";
    first["percent"] = 0;
    _emit("transfer", std::move(first));
    BlockReader reader(path);
    for (;;) {
        raise_if_cancelled(run);
        const std::size_t length = reader.read(buffer);
        if (length == 0)
            break;
        digest.update(ByteView(buffer.data(), length));
        done += static_cast<std::int64_t>(length);
        const std::int64_t percent = transfer_percent(done, size);
        nlohmann::json progress = base;
        progress.update(transfer_metrics(done, size, started_at));
        progress["bytes_done"] = done;
        progress["text"] = "Preparing " + filename + ": " + std::to_string(percent) + "%";
        progress["percent"] = percent;
        _emit("transfer", std::move(progress));
    }
    return digest.hex_digest();
}

void SecureSession::_cleanup_uploaded_chunks(const std::string& file_id,
                                             const std::vector<std::int64_t>& chunk_indexes) {
    if (file_id.empty() || chunk_indexes.empty())
        return;
    int failed = 0;
    for (const std::int64_t index : chunk_indexes) {
        try {
            relay.delete_chunk(pair_code.session_id, file_id, index);
        } catch (...) {
            ++failed;
        }
    }
    if (failed > 0) {
        _log_for_transfer(file_id, "Canceled/failed send cleanup left " + std::to_string(failed) +
                                       " encrypted chunk(s) on the relay until automatic cleanup.");
    }
}

}  // namespace velorin
