// SPDX-License-Identifier: Apache-2.0
// The store interface itself, alike on every store: paged and filtered answers with every
// field as stored, and the delivery marks that make room in a full mailbox.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "relay/storage/sqlite_database.hpp"
#include "relay/storage/store_uri.hpp"
#include "support/temp_dir.hpp"
#include "support/test_stores.hpp"

namespace velorin::relay {
namespace {

using velorin::testing::ALL_STORES;
using velorin::testing::StoreKind;
using velorin::testing::StoreName;
using velorin::testing::TestStore;

const std::string SESSION = "ABCDEFGHIJ";
const std::string OTHER = "KLMNOPQR27";

class StoreTest : public ::testing::TestWithParam<StoreKind> {
  protected:
    std::unique_ptr<Storage> open(StorageLimits limits) {
        limits.first_seq = 1;
        return make_storage(store_.uri(), limits);
    }
    static std::vector<std::uint64_t> seqs(const std::vector<MessagePtr>& messages) {
        std::vector<std::uint64_t> numbers;
        for (const auto& message : messages) {
            numbers.push_back(message->seq);
        }
        return numbers;
    }

    TestStore store_{GetParam()};
};
INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::ValuesIn(ALL_STORES), StoreName());

TEST_P(StoreTest, AnswersArePagedByBytesAndFilteredBySender) {
    auto store = open({});
    // Senders and members with the characters a stored form could trip on.
    const std::string odd_sender = "A A\n1 2";
    const std::string escaped = "\"t\":\"x\\ny\",";
    const std::vector<std::pair<std::string, std::string>> posted = {
        {odd_sender, std::string(100, 'a')},
        {"B", escaped + std::string(100 - escaped.size(), 'b')},
        {"", ""},
        {odd_sender, std::string(100, 'c')},
        {"B", std::string(100, 'd')},
    };
    for (std::size_t i = 0; i < posted.size(); ++i) {
        const auto outcome =
            store->append_message(SESSION, posted[i].first, posted[i].second, 1.5e9 + 0.1 * i);
        ASSERT_EQ(outcome.result, StoreResult::stored);
        EXPECT_EQ(outcome.seq, i + 1);
    }
    const auto all = store->messages_after(SESSION, 0, "", 1 << 20);
    ASSERT_EQ(all.size(), posted.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i]->sender, posted[i].first) << i;
        EXPECT_EQ(all[i]->members, posted[i].second) << i;
        EXPECT_EQ(all[i]->received_at, 1.5e9 + 0.1 * i) << i;
    }

    struct Case {
        std::uint64_t after;
        std::string exclude;
        std::size_t max_bytes;
        std::vector<std::uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {0, "", 200, {1, 2, 3}},  // the empty message costs no answer bytes
        {0, "", 199, {1}},
        {0, "", 1, {1}},  // at least one, however large
        {3, "", 1, {4}},
        {0, odd_sender, 1 << 20, {2, 3, 5}},
        {2, "B", 100, {3, 4}},
        {5, "", 1 << 20, {}},
        {0, "nobody", 250, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(seqs(store->messages_after(SESSION, c.after, c.exclude, c.max_bytes)), c.expected)
            << "after " << c.after << " exclude '" << c.exclude << "' max " << c.max_bytes;
    }
    EXPECT_TRUE(store->messages_after(OTHER, 0, "", 1 << 20).empty());
}

// Only what a client other than its sender was handed makes room in a full mailbox.
TEST_P(StoreTest, DeliveredMessagesMakeRoomInAFullMailbox) {
    StorageLimits limits;
    limits.max_messages_per_mailbox = 4;
    auto store = open(limits);
    for (const char* sender : {"A", "B", "A", "B"}) {
        ASSERT_EQ(store->append_message(SESSION, sender, "\"m\":1", 0).result, StoreResult::stored);
    }
    EXPECT_EQ(store->append_message(SESSION, "A", "", 0).result, StoreResult::mailbox_full);
    store->messages_after(SESSION, 0, "", 1 << 20);   // names no client: not a delivery
    store->messages_after(SESSION, 0, "A", 1 << 20);  // B's two reach A
    ASSERT_EQ(store->append_message(SESSION, "A", "", 0).result, StoreResult::stored);
    ASSERT_EQ(store->append_message(SESSION, "A", "", 0).result, StoreResult::stored);
    EXPECT_EQ(store->append_message(SESSION, "A", "", 0).result, StoreResult::mailbox_full);
    EXPECT_EQ(seqs(store->messages_after(SESSION, 0, "", 1 << 20)),
              (std::vector<std::uint64_t>{1, 3, 5, 6}));
}

// The store keeps runs of one sender to pass over an asker's own messages; whatever the order of
// posts, polls and the deletions a full mailbox makes, every answer is what reading every
// message in turn would give. A plain model of the mailbox reads them so.
TEST_P(StoreTest, AnswersAreThoseOfReadingEveryMessageWhateverTheRunsOfSenders) {
    StorageLimits limits;
    limits.max_messages_per_mailbox = 24;
    auto store = open(limits);
    struct Kept {
        std::uint64_t seq;
        std::string sender;
        std::size_t bytes;
        bool delivered;
    };
    std::vector<Kept> model;
    const std::vector<std::string> senders = {"A", "A", "A", "B", "B", ""};
    const std::vector<std::string> askers = {"A", "B", "C", ""};
    const std::vector<std::size_t> budgets = {1, 14, 40, 1 << 20};
    std::mt19937 random(20240611);
    const auto pick = [&random](const auto& from) { return from[random() % from.size()]; };
    for (int step = 0; step < 1500; ++step) {
        if (random() % 3 != 0) {
            const std::string sender = pick(senders);
            const std::string members = "\"m\":" + std::to_string(step);
            if (model.size() >= limits.max_messages_per_mailbox) {
                std::erase_if(model, [](const Kept& kept) { return kept.delivered; });
            }
            const auto outcome = store->append_message(SESSION, sender, members, 1.0);
            if (model.size() >= limits.max_messages_per_mailbox) {
                ASSERT_EQ(outcome.result, StoreResult::mailbox_full) << "step " << step;
            } else {
                ASSERT_EQ(outcome.result, StoreResult::stored) << "step " << step;
                model.push_back({outcome.seq, sender, members.size(), false});
            }
            continue;
        }
        const std::uint64_t after = model.empty() || random() % 2 ? 0 : pick(model).seq;
        const std::string exclude = pick(askers);
        const std::size_t budget = pick(budgets);
        std::vector<std::uint64_t> expected;
        std::size_t bytes = 0;
        for (Kept& kept : model) {
            if (kept.seq <= after || (!exclude.empty() && kept.sender == exclude)) {
                continue;
            }
            bytes += kept.bytes;
            if (bytes > budget && !expected.empty()) {
                break;
            }
            kept.delivered = kept.delivered || !exclude.empty();
            expected.push_back(kept.seq);
        }
        ASSERT_EQ(seqs(store->messages_after(SESSION, after, exclude, budget)), expected)
            << "step " << step << ": after " << after << ", exclude '" << exclude << "', budget "
            << budget;
    }
}

// A database of the relay's first schema (mailboxes that counted their messages by reading
// them, no runs) is brought up to date when a relay opens it, and served as it was.
TEST(SqliteStore, ADatabaseOfTheFirstSchemaIsBroughtUpToDate) {
    velorin::testing::TempDir folder;
    const std::string path = (folder.path() / "relay.db").string();
    {
        sqlite::Database old(path);
        old.exec(R"(
PRAGMA journal_mode=WAL;
CREATE TABLE counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE mailboxes(session_id TEXT PRIMARY KEY, last_used_ms INTEGER NOT NULL,
                       bytes INTEGER NOT NULL);
CREATE TABLE messages(seq INTEGER PRIMARY KEY, session_id TEXT NOT NULL, sender TEXT NOT NULL,
                      received_at REAL NOT NULL, cost INTEGER NOT NULL, delivered INTEGER NOT NULL,
                      members TEXT NOT NULL);
CREATE INDEX messages_by_session ON messages(session_id, seq);
CREATE TABLE chunks(session_id TEXT NOT NULL, file_id TEXT NOT NULL, idx INTEGER NOT NULL,
                    stored_ms INTEGER NOT NULL, cost INTEGER NOT NULL, data BLOB NOT NULL,
                    UNIQUE(session_id, file_id, idx));
INSERT INTO counters VALUES('next_seq', 6);
)");
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        old.exec(
            ("INSERT INTO mailboxes VALUES('" + SESSION + "', " + std::to_string(now) + ", 645)")
                .c_str());
        for (const auto& [seq, sender] : std::vector<std::pair<int, std::string>>{
                 {1, "A"}, {2, "A"}, {3, "B"}, {4, "A"}, {5, "B"}}) {
            old.exec(("INSERT INTO messages VALUES(" + std::to_string(seq) + ", '" + SESSION +
                      "', '" + sender + "', 1.5, 129, 0, '\"m\":" + std::to_string(seq) + "')")
                         .c_str());
        }
    }
    StorageLimits limits;
    limits.max_messages_per_mailbox = 6;
    limits.first_seq = 1;
    const auto store = make_storage("sqlite:" + path, limits);
    const auto seqs_of = [](const std::vector<MessagePtr>& messages) {
        std::vector<std::uint64_t> numbers;
        for (const auto& message : messages) {
            numbers.push_back(message->seq);
        }
        return numbers;
    };
    EXPECT_EQ(seqs_of(store->messages_after(SESSION, 0, "A", 1 << 20)),
              (std::vector<std::uint64_t>{3, 5}));
    EXPECT_EQ(seqs_of(store->messages_after(SESSION, 0, "B", 1 << 20)),
              (std::vector<std::uint64_t>{1, 2, 4}));
    // The five it holds count against the mailbox's cap: one more fits, then what was
    // delivered makes room.
    EXPECT_EQ(store->append_message(SESSION, "A", "", 2.0).seq, 6u);
    EXPECT_EQ(store->append_message(SESSION, "B", "", 2.0).result, StoreResult::stored);
    EXPECT_EQ(seqs_of(store->messages_after(SESSION, 0, "", 1 << 20)),
              (std::vector<std::uint64_t>{6, 7}));
}

}  // namespace
}  // namespace velorin::relay
