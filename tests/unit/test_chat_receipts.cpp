// SPDX-License-Identifier: Apache-2.0
// Delivered marks: told once, never before "chat_sent", whichever of the post and the peer's
// acknowledgement ends first; a chat given up on when the peer went away still gets a late one.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velorin/session/chat_receipts.hpp"

namespace velorin {
namespace {

std::vector<std::string> ids(const std::vector<ChatReceipts::Chat>& chats) {
    std::vector<std::string> result;
    for (const ChatReceipts::Chat& chat : chats)
        result.push_back(chat.id);
    return result;
}

TEST(ChatReceipts, DeliveredOnceWhicheverEndsFirst) {
    ChatReceipts receipts;
    // The acknowledgement after the post.
    receipts.expect("a", "first");
    EXPECT_FALSE(receipts.posted("a"));
    const std::optional<ChatReceipts::Chat> first = receipts.acknowledged("a");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "first");
    EXPECT_FALSE(receipts.acknowledged("a")) << "a repeated acknowledgement";

    // The acknowledgement before the post's own thread said "chat_sent".
    receipts.expect("b", "second");
    EXPECT_FALSE(receipts.acknowledged("b"));
    EXPECT_FALSE(receipts.acknowledged("b"));
    const std::optional<ChatReceipts::Chat> second = receipts.posted("b");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, "b");
    EXPECT_FALSE(receipts.posted("b"));

    // Unknown IDs (another session's, or made up) change nothing.
    EXPECT_FALSE(receipts.acknowledged("z"));
    EXPECT_FALSE(receipts.posted("z"));
    EXPECT_EQ(receipts.size(), 0u);
}

TEST(ChatReceipts, GivenUpInOrderOnceAndStillDeliveredLate) {
    ChatReceipts receipts;
    for (const char* id : {"c", "a", "b"}) {
        receipts.expect(id, id);
        receipts.posted(id);
    }
    receipts.expect("posting", "not posted yet");
    receipts.expect("failed", "its post failed");
    receipts.forget("failed");
    EXPECT_EQ(ids(receipts.give_up()), (std::vector<std::string>{"c", "a", "b"}))
        << "in the order they were sent; one still posting is not given up";
    EXPECT_TRUE(receipts.give_up().empty()) << "each is given up once";

    // The peer read them after all (it was only asleep).
    EXPECT_TRUE(receipts.acknowledged("a"));
    EXPECT_FALSE(receipts.acknowledged("failed"));
    receipts.posted("posting");
    EXPECT_EQ(ids(receipts.give_up()), (std::vector<std::string>{"posting"}));
    receipts.clear();
    EXPECT_FALSE(receipts.acknowledged("b")) << "another peer took this one's place";
}

TEST(ChatReceipts, KeepsABoundedNumberDroppingGivenUpOnesFirst) {
    ChatReceipts receipts;
    receipts.expect("old", "given up");
    receipts.posted("old");
    receipts.give_up();
    receipts.expect("waiting", "still waiting");
    receipts.posted("waiting");
    for (std::size_t i = 0; i + 2 < MAX_CHAT_RECEIPTS; ++i)
        receipts.expect("chat " + std::to_string(i), "x");
    EXPECT_EQ(receipts.size(), MAX_CHAT_RECEIPTS);
    receipts.expect("one more", "x");
    EXPECT_EQ(receipts.size(), MAX_CHAT_RECEIPTS);
    EXPECT_FALSE(receipts.acknowledged("old"));
    EXPECT_TRUE(receipts.acknowledged("waiting"));
    receipts.expect("another", "x");
    receipts.expect("and another", "x");
    EXPECT_EQ(receipts.size(), MAX_CHAT_RECEIPTS);
    // Then the oldest of all: an early acknowledgement and the post deliver only a chat kept.
    for (const auto& [id, kept] : {std::pair{"chat 0", false}, std::pair{"chat 1", true}}) {
        receipts.acknowledged(id);
        EXPECT_EQ(receipts.posted(id).has_value(), kept) << id;
    }
}

}  // namespace
}  // namespace velorin
