// SPDX-License-Identifier: Apache-2.0
#include "relay/storage/sqlite_runs.hpp"

namespace velorin::relay::sqlite {

// Keeps the runs table in step with the messages of each session through small lookups by session
// and first seq. add stretches the newest run or opens one, remove drops a run once its messages
// are gone and joins the two beside it, and walk hands the runs out in seq order. Bounds are not
// narrowed when a message at the edge of a run goes, so they may name seqs that no message has.
// The prepared statements are shared between calls, and transactions are left to the caller.
MessageRuns::MessageRuns(Database& db)
    : last_run_(db,
                "SELECT first_seq, last_seq, sender FROM runs WHERE session_id = ?1 "
                "ORDER BY first_seq DESC LIMIT 1"),
      run_at_(db,
              "SELECT first_seq, last_seq, sender FROM runs WHERE session_id = ?1 "
              "AND first_seq <= ?2 ORDER BY first_seq DESC LIMIT 1"),
      run_before_(db,
                  "SELECT first_seq, last_seq, sender FROM runs WHERE session_id = ?1 "
                  "AND first_seq < ?2 ORDER BY first_seq DESC LIMIT 1"),
      run_after_(db,
                 "SELECT first_seq, last_seq, sender FROM runs WHERE session_id = ?1 "
                 "AND first_seq > ?2 ORDER BY first_seq LIMIT 1"),
      runs_from_(db,
                 "SELECT first_seq, last_seq, sender FROM runs WHERE session_id = ?1 "
                 "AND first_seq >= ?2 ORDER BY first_seq"),
      insert_run_(db,
                  "INSERT INTO runs(session_id, first_seq, last_seq, sender) "
                  "VALUES(?1, ?2, ?2, ?3)"),
      set_run_end_(db, "UPDATE runs SET last_seq = ?3 WHERE session_id = ?1 AND first_seq = ?2"),
      drop_run_(db, "DELETE FROM runs WHERE session_id = ?1 AND first_seq = ?2"),
      drop_runs_(db, "DELETE FROM runs WHERE session_id = ?1"),
      any_message_between_(db,
                           "SELECT 1 FROM messages WHERE session_id = ?1 AND seq >= ?2 "
                           "AND seq <= ?3 LIMIT 1") {}

// Expects the parameters to be bound already. A row found leaves the statement in mid-result, so
// the columns are copied out before the reset; without a row, step() has reset it.
std::optional<MessageRuns::Run> MessageRuns::_run(Statement& statement) {
    if (!statement.step()) {
        return std::nullopt;
    }
    Run run{statement.integer(0), statement.integer(1), statement.text(2)};
    statement.reset();
    return run;
}

bool MessageRuns::_any_message(const std::string& session_id, std::int64_t first,
                               std::int64_t last) {
    any_message_between_.bind(1, session_id).bind(2, first).bind(3, last);
    const bool any = any_message_between_.step();
    if (any) {
        any_message_between_.reset();
    }
    return any;
}

void MessageRuns::add(const std::string& session_id, std::int64_t seq, const std::string& sender) {
    const auto last = _run(last_run_.bind(1, session_id));
    if (last && last->sender == sender) {
        set_run_end_.bind(1, session_id).bind(2, last->first).bind(3, seq).run();
    } else {
        insert_run_.bind(1, session_id).bind(2, seq).bind(3, sender).run();
    }
}

void MessageRuns::remove(const std::string& session_id, std::int64_t seq) {
    const auto run = _run(run_at_.bind(1, session_id).bind(2, seq));
    // The message's row must be deleted before this call: while any row is left within the bounds,
    // the run stays as it is.
    if (!run || run->last < seq || _any_message(session_id, run->first, run->last)) {
        return;
    }
    drop_run_.bind(1, session_id).bind(2, run->first).run();
    const auto before = _run(run_before_.bind(1, session_id).bind(2, run->first));
    const auto after = _run(run_after_.bind(1, session_id).bind(2, run->first));
    // With runs A 1-3, B 4-4 and A 5-6, deleting message 4 empties B: the first A becomes 1-6 and
    // the second is dropped, so neighbours still differ in sender.
    if (before && after && before->sender == after->sender) {
        set_run_end_.bind(1, session_id).bind(2, before->first).bind(3, after->last).run();
        drop_run_.bind(1, session_id).bind(2, after->first).run();
    }
}

void MessageRuns::forget(const std::string& session_id) {
    drop_runs_.bind(1, session_id).run();
}

void MessageRuns::walk(const std::string& session_id, std::int64_t after, const Visit& visit) {
    // The run around after + 1 may begin earlier: with after = 5 and a run 4-8, the scan starts at
    // 4. The visitor gets the full bounds, 4 and 8, and has to clip them itself.
    const auto holding = _run(run_at_.bind(1, session_id).bind(2, after + 1));
    runs_from_.bind(1, session_id).bind(2, holding ? holding->first : after + 1);
    while (runs_from_.step()) {
        const std::int64_t last = runs_from_.integer(1);
        if (last <= after) {
            continue;
        }
        if (!visit(runs_from_.integer(0), last, runs_from_.text(2))) {
            runs_from_.reset();
            return;
        }
    }
}

}  // namespace velorin::relay::sqlite
