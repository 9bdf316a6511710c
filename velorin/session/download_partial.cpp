// SPDX-License-Identifier: Apache-2.0
#include "velorin/session/download_partial.hpp"

#include <stdexcept>
#include <utility>

#include "velorin/files/safe_filename.hpp"

namespace velorin::detail {

DownloadPartial::DownloadPartial(PartialRecords& records, std::filesystem::path destination,
                                 std::string filename, std::string file_id)
    : records_(records),
      destination_(std::move(destination)),
      filename_(std::move(filename)),
      file_id_(std::move(file_id)),
      key_(record_key(destination_, file_id_)) {}

std::string DownloadPartial::record_key(const std::filesystem::path& destination,
                                        const std::string& file_id) {
    return path_text(destination) + '\n' + file_id;
}

std::int64_t DownloadPartial::resume(std::int64_t size, std::int64_t total_chunks, Sha256& digest) {
    const std::optional<PartialRecords::Record> record = records_.find(key_);
    // Gone, or something else under its name: not ours any more.
    if (!record || file_identity(record->path) != record->identity) {
        records_.forget(key_);
        return 0;
    }
    PartialFile file = PartialFile::open_append(record->path);
    if (file.identity() != record->identity) {
        records_.forget(key_);
        return 0;
    }
    const auto existing = static_cast<std::int64_t>(file.size());
    const auto chunk = static_cast<std::int64_t>(CHUNK_SIZE);
    // A crash in the middle of an append leaves part of a chunk at the end. The chunks before it
    // are already gone from the relay while that one is still there (each delete follows the
    // sync of its append), so only the torn part is cut off and its chunk fetched again.
    std::int64_t kept = existing == size ? existing : existing - existing % chunk;
    std::int64_t start_index = existing == size ? total_chunks : kept / chunk;
    if (existing > size || start_index > total_chunks) {
        kept = 0;
        start_index = 0;
    }
    if (kept != existing)
        file.truncate(static_cast<std::uint64_t>(kept));
    Bytes block(CHUNK_SIZE);
    for (std::int64_t offset = 0; offset < kept;) {
        const std::size_t length = file.read_at(static_cast<std::uint64_t>(offset), block);
        if (length == 0)
            throw std::runtime_error("Could not read " + path_text(file.path()) + ".");
        digest.update(ByteView(block.data(), length));
        offset += static_cast<std::int64_t>(length);
    }
    stored_ = kept;
    file_.emplace(std::move(file));
    return start_index;
}

void DownloadPartial::_create() {
    // A name that anything already has is not ours: the next free one is.
    for (int n = 0; n <= MAX_NUMBERED_NAMES; ++n) {
        const std::filesystem::path path = partial_file_path(destination_, filename_, file_id_, n);
        if (std::optional<PartialFile> made = PartialFile::create_new(path)) {
            // Its chunks leave the relay once synced: the name they are found under must stay.
            sync_folder(destination_);
            records_.remember(key_, {path, made->identity()});
            file_.emplace(std::move(*made));
            stored_ = 0;
            return;
        }
    }
    throw std::runtime_error("Too many files named like " +
                             path_text(partial_file_path(destination_, filename_, file_id_)));
}

void DownloadPartial::append(ByteView plaintext, Sha256& digest) {
    if (!file_)
        _create();
    file_->append(plaintext);
    readback_.resize(plaintext.size());
    const std::size_t got = file_->read_at(static_cast<std::uint64_t>(stored_), readback_);
    if (got != plaintext.size()) {
        throw std::runtime_error("The partial file " + path_text(file_->path()) +
                                 " does not hold what was written to it.");
    }
    digest.update(readback_);
    stored_ += static_cast<std::int64_t>(got);
}

void DownloadPartial::finish(std::int64_t size, bool durable) {
    if (!file_)
        _create();  // an empty file (offered as one empty chunk) that was never appended to
    const auto length = static_cast<std::int64_t>(file_->size());
    if (length != size) {
        throw std::runtime_error("The received file holds " + std::to_string(length) +
                                 " bytes where the offer says " + std::to_string(size) + ".");
    }
    if (durable)
        file_->sync();
}

void DownloadPartial::placed() {
    records_.forget(key_);
    if (file_)
        file_->close();
    file_.reset();
}

bool DownloadPartial::end(bool remove) {
    if (!file_)
        return false;
    const bool removed = remove || file_->size() == 0;
    // Only while its name still names this file: whatever took the name is left alone.
    const bool ours = file_identity(file_->path()) == file_->identity();
    const std::filesystem::path path = file_->path();
    file_.reset();  // closed first: Windows removes no file that is open
    if (removed) {
        if (ours) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
        records_.forget(key_);
    }
    return !removed && ours;
}

}  // namespace velorin::detail
