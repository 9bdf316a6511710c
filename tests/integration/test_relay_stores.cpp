// SPDX-License-Identifier: Apache-2.0
// The store interface itself, alike on every store: paged and filtered answers with every
// field as stored, and the delivery marks that make room in a full mailbox.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/storage/store_uri.hpp"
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

}  // namespace
}  // namespace velorin::relay
