// SPDX-License-Identifier: Apache-2.0
#pragma once

// The partial file of one download attempt. It resumes only a partial file this program made
// for the same transfer (PartialRecords), makes a new one under a free partial name at the first
// chunk that arrives (never at the offer), feeds the running SHA-256 with the bytes as the file
// holds them after each write (not with what was meant to be written), and makes them durable on
// request, so that a chunk leaves the relay only once it survives a power cut.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "velorin/common/encoding.hpp"
#include "velorin/crypto/crypto.hpp"
#include "velorin/files/partial_file.hpp"
#include "velorin/files/partial_records.hpp"

namespace velorin::detail {

class DownloadPartial {
  public:
    // `filename` is the safe file name, `file_id` a safe file ID.
    DownloadPartial(PartialRecords& records, std::filesystem::path destination,
                    std::string filename, std::string file_id);

    // The resume rules, applied to this program's earlier partial file of the transfer alone:
    // longer than `size`, or past the chunk count: emptied; a torn last chunk: cut off. Feeds
    // `digest` with the kept bytes as stored and returns the first chunk index to fetch (0 when
    // there is no such partial file). Throws PartialFileBusy when another download holds it.
    std::int64_t resume(std::int64_t size, std::int64_t total_chunks, Sha256& digest);
    // Bytes the partial file holds (0 before it exists).
    std::int64_t stored() const { return stored_; }
    bool exists() const { return file_.has_value(); }

    // Appends one chunk's plaintext, making the partial file first when there is none (its
    // name durable in its folder before anything else), and feeds `digest` with what the file
    // then holds in its place.
    void append(ByteView plaintext, Sha256& digest);
    // After the last chunk: throws unless the file holds exactly `size` bytes; then, when
    // `durable`, makes the file and its metadata durable.
    void finish(std::int64_t size, bool durable = true);
    // The open file, for its final name and for syncs on another thread; only while exists().
    const PartialFile& file() const { return *file_; }

    // The download got its final name: nothing is left to resume.
    void placed();
    // The download ended otherwise: removes the partial file when `remove` or when it holds no
    // byte (it could not be resumed), else leaves it for a later attempt; true when it was left.
    bool end(bool remove);

    // The key of a download's record in PartialRecords.
    static std::string record_key(const std::filesystem::path& destination,
                                  const std::string& file_id);

  private:
    void _create();

    PartialRecords& records_;
    const std::filesystem::path destination_;
    const std::string filename_;
    const std::string file_id_;
    const std::string key_;  // of the record
    std::optional<PartialFile> file_;
    std::int64_t stored_ = 0;
    Bytes readback_;
};

}  // namespace velorin::detail
