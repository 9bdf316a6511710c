// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "relay/storage/storage.hpp"

namespace velorin::relay {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t _message_cost(const StoredMessage& message) {
    return message_cost(message.sender.size(), message.members.size());
}

std::uint64_t _chunk_cost(const ChunkData& data) {
    return chunk_cost(data->size());
}

struct Entry {
    MessagePtr message;
    std::uint64_t cost = 0;
    bool delivered = false;  // handed to a client other than its sender
};

struct Mailbox {
    std::deque<Entry> entries;
    std::uint64_t bytes = 0;  // the entries' costs
    Clock::time_point last_used;
};

struct StoredChunk {
    ChunkData data;
    Clock::time_point stored_at;
};

class MemoryStorage final : public Storage {
  public:
    explicit MemoryStorage(StorageLimits limits)
        : limits_(limits), next_seq_(initial_seq(limits)) {}

    AppendOutcome append_message(const std::string& session_id, std::string sender,
                                 std::string members, double received_at) override {
        auto message = std::make_shared<StoredMessage>(
            StoredMessage{0, received_at, std::move(sender), std::move(members)});
        const std::uint64_t cost = _message_cost(*message);
        std::lock_guard lock(mutex_);
        Mailbox& mailbox = _live_mailbox(session_id);
        if (const StoreResult room = _message_room(mailbox, cost); room != StoreResult::stored) {
            // Messages the peer already fetched are no longer needed; only a backlog of
            // undelivered ones fills a mailbox.
            std::erase_if(mailbox.entries, [&](const Entry& entry) {
                if (entry.delivered) {
                    _forget_message_cost(mailbox, entry.cost);
                }
                return entry.delivered;
            });
            if (const StoreResult left = _message_room(mailbox, cost);
                left != StoreResult::stored) {
                return {left, 0};
            }
        }
        message->seq = next_seq_++;
        mailbox.entries.push_back({std::move(message), cost, false});
        mailbox.bytes += cost;
        message_bytes_ += cost;
        return {StoreResult::stored, mailbox.entries.back().message->seq};
    }

    std::vector<MessagePtr> messages_after(const std::string& session_id, std::uint64_t after,
                                           const std::string& exclude,
                                           std::size_t max_bytes) override {
        std::lock_guard lock(mutex_);
        std::vector<MessagePtr> found;
        const auto mailbox_it = mailboxes_.find(session_id);
        if (mailbox_it == mailboxes_.end()) {
            return found;
        }
        Mailbox& mailbox = _live_mailbox(session_id);
        auto it = std::partition_point(
            mailbox.entries.begin(), mailbox.entries.end(),
            [after](const Entry& entry) { return entry.message->seq <= after; });
        std::uint64_t bytes = 0;
        for (; it != mailbox.entries.end(); ++it) {
            if (!exclude.empty() && it->message->sender == exclude) {
                continue;
            }
            bytes += it->message->members.size();
            if (bytes > max_bytes && !found.empty()) {
                break;
            }
            it->delivered = it->delivered || !exclude.empty();
            found.push_back(it->message);
        }
        return found;
    }

    StoreResult put_chunk(const ChunkKey& key, ChunkData data) override {
        const auto now = Clock::now();
        const std::uint64_t cost = _chunk_cost(data);
        std::lock_guard lock(mutex_);
        const auto existing = chunks_.find(key);
        const std::uint64_t replaced =
            existing == chunks_.end() ? 0 : _chunk_cost(existing->second.data);
        std::uint64_t& session_bytes = session_chunk_bytes_[key.session_id];
        if (session_bytes - replaced + cost > limits_.max_session_chunk_bytes) {
            _forget_idle_session(key.session_id);
            return StoreResult::session_full;
        }
        if (chunk_bytes_ - replaced + cost > limits_.max_total_chunk_bytes) {
            _forget_idle_session(key.session_id);
            return StoreResult::storage_full;
        }
        chunk_bytes_ = chunk_bytes_ - replaced + cost;
        session_bytes = session_bytes - replaced + cost;
        if (existing == chunks_.end()) {
            chunks_.emplace(key, StoredChunk{std::move(data), now});
        } else {
            existing->second = StoredChunk{std::move(data), now};
        }
        return StoreResult::stored;
    }

    ChunkData get_chunk(const ChunkKey& key, bool remove) override {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        const auto it = chunks_.find(key);
        if (it == chunks_.end()) {
            return nullptr;
        }
        if (now - it->second.stored_at > limits_.expiry) {
            _erase_chunk(it);
            return nullptr;
        }
        ChunkData data = it->second.data;
        if (remove) {
            _erase_chunk(it);
        }
        return data;
    }

    bool delete_chunk(const ChunkKey& key) override {
        std::lock_guard lock(mutex_);
        const auto it = chunks_.find(key);
        if (it == chunks_.end()) {
            return false;
        }
        _erase_chunk(it);
        return true;
    }

    void sweep() override {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        for (auto it = chunks_.begin(); it != chunks_.end();) {
            if (now - it->second.stored_at > limits_.expiry) {
                it = _erase_chunk(it);
            } else {
                ++it;
            }
        }
        std::erase_if(mailboxes_, [&](const auto& item) {
            const bool expired = now - item.second.last_used > limits_.expiry;
            if (expired) {
                message_bytes_ -= item.second.bytes;
            }
            return expired;
        });
    }

    std::size_t chunk_count() const override {
        std::lock_guard lock(mutex_);
        return chunks_.size();
    }

    std::uint64_t chunk_bytes() const override {
        std::lock_guard lock(mutex_);
        return chunk_bytes_;
    }

  private:
    using ChunkMap = std::map<ChunkKey, StoredChunk>;

    // The mailbox of a session, started afresh when it lay unused past the expiry.
    Mailbox& _live_mailbox(const std::string& session_id) {
        const auto now = Clock::now();
        Mailbox& mailbox = mailboxes_[session_id];
        if (!mailbox.entries.empty() && now - mailbox.last_used > limits_.expiry) {
            message_bytes_ -= mailbox.bytes;
            mailbox = Mailbox{};
        }
        mailbox.last_used = now;
        return mailbox;
    }

    StoreResult _message_room(const Mailbox& mailbox, std::uint64_t cost) const {
        if (mailbox.entries.size() >= limits_.max_messages_per_mailbox ||
            mailbox.bytes + cost > limits_.max_session_message_bytes) {
            return StoreResult::mailbox_full;
        }
        if (message_bytes_ + cost > limits_.max_total_message_bytes) {
            return StoreResult::storage_full;
        }
        return StoreResult::stored;
    }

    void _forget_message_cost(Mailbox& mailbox, std::uint64_t cost) {
        mailbox.bytes -= cost;
        message_bytes_ -= cost;
    }

    void _forget_idle_session(const std::string& session_id) {
        const auto it = session_chunk_bytes_.find(session_id);
        if (it != session_chunk_bytes_.end() && it->second == 0) {
            session_chunk_bytes_.erase(it);
        }
    }

    ChunkMap::iterator _erase_chunk(ChunkMap::iterator it) {
        const std::uint64_t cost = _chunk_cost(it->second.data);
        chunk_bytes_ -= cost;
        const auto session = session_chunk_bytes_.find(it->first.session_id);
        session->second -= cost;
        if (session->second == 0) {
            session_chunk_bytes_.erase(session);
        }
        return chunks_.erase(it);
    }

    const StorageLimits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Mailbox> mailboxes_;
    ChunkMap chunks_;
    std::unordered_map<std::string, std::uint64_t> session_chunk_bytes_;
    std::uint64_t chunk_bytes_ = 0;
    std::uint64_t message_bytes_ = 0;
    std::uint64_t next_seq_;  // under mutex_
};

}  // namespace

std::unique_ptr<Storage> make_memory_storage(StorageLimits limits) {
    return std::make_unique<MemoryStorage>(limits);
}

}  // namespace velorin::relay
