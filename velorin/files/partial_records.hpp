// SPDX-License-Identifier: Apache-2.0
#pragma once

// The partial files this program made, each by the download it belongs to and with the identity
// of the file it made, so that the resume rules only ever act on a partial file this program made
// for that very transfer. A file someone else put under a colliding name (a browser's
// "video.mp4.part", say) is never read, cut or removed: the download takes a free partial name.
// A partial file outlives no process that could resume it (every sending has its own file ID),
// so the records live as long as the session that keeps them.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "velorin/files/partial_file.hpp"

namespace velorin {

class PartialRecords {
  public:
    struct Record {
        std::filesystem::path path;
        FileIdentity identity;
    };

    std::optional<Record> find(const std::string& download) const {
        std::lock_guard lock(mutex_);
        const auto found = records_.find(download);
        if (found == records_.end())
            return std::nullopt;
        return found->second;
    }
    void remember(const std::string& download, Record record) {
        std::lock_guard lock(mutex_);
        records_[download] = std::move(record);
    }
    // Another download of the same file takes the partial file over; false when `from` has no
    // record or `to` has one of its own.
    bool hand_over(const std::string& from, const std::string& to) {
        std::lock_guard lock(mutex_);
        const auto found = records_.find(from);
        if (found == records_.end() || records_.count(to) != 0)
            return false;
        records_[to] = std::move(found->second);
        records_.erase(found);
        return true;
    }
    void forget(const std::string& download) {
        std::lock_guard lock(mutex_);
        records_.erase(download);
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Record> records_;  // by download (destination folder and file ID)
};

}  // namespace velorin
