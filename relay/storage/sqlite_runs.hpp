// SPDX-License-Identifier: Apache-2.0
#pragma once

// The runs of the SQLite store's mailboxes: each run is a stretch of seqs in which every message
// has one sender, and runs of a mailbox alternate between senders. A poll that leaves out its
// asker's own messages passes over a whole run of them in one step, so it costs what it answers
// however many of them wait in the mailbox.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "relay/storage/sqlite_database.hpp"

namespace velorin::relay::sqlite {

class MessageRuns {
  public:
    explicit MessageRuns(Database& db);

    // Message `seq` was added after every other of the session's.
    void add(const std::string& session_id, std::int64_t seq, const std::string& sender);
    // Message `seq` was deleted: a run left empty goes, and its neighbours join when they are of
    // one sender.
    void remove(const std::string& session_id, std::int64_t seq);
    void forget(const std::string& session_id);

    // Calls `visit` with each run that holds a seq above `after`, in order, until it gives
    // false.
    using Visit =
        std::function<bool(std::int64_t first, std::int64_t last, const std::string& sender)>;
    void walk(const std::string& session_id, std::int64_t after, const Visit& visit);

  private:
    struct Run {
        std::int64_t first = 0;
        std::int64_t last = 0;
        std::string sender;
    };
    std::optional<Run> _run(Statement& statement);
    bool _any_message(const std::string& session_id, std::int64_t first, std::int64_t last);

    Statement last_run_, run_at_, run_before_, run_after_, runs_from_, insert_run_, set_run_end_,
        drop_run_, drop_runs_, any_message_between_;
};

}  // namespace velorin::relay::sqlite
