// SPDX-License-Identifier: Apache-2.0
// The relay keeps the buffers of large bodies for the next ones instead of mapping new memory
// for every chunk, within a bound, and bounds what bodies still being read hold together.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "relay/http/body_buffers.hpp"
#include "relay/http/body_memory.hpp"

namespace velorin::relay::http {
namespace {

constexpr std::size_t CHUNK_BODY = 1024 * 1024 + 28;

class BodyBuffers : public ::testing::Test {
  protected:
    void SetUp() override { free_idle_body_buffers(std::chrono::seconds(0)); }
    void TearDown() override { free_idle_body_buffers(std::chrono::seconds(0)); }
};

TEST_F(BodyBuffers, AGivenBackBufferServesTheNextBodyThatFitsIt) {
    EXPECT_FALSE(take_kept_buffer(CHUNK_BODY)) << "nothing is kept yet";
    std::string first(CHUNK_BODY, 'f');
    const char* memory = first.data();
    give_back_body_buffer(std::move(first));
    EXPECT_EQ(kept_body_buffers(), 1u);

    // A shorter body (a file's last chunk) fits in it as well.
    auto again = take_kept_buffer(CHUNK_BODY - 1000);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data(), memory);
    EXPECT_EQ(again->size(), CHUNK_BODY - 1000);
    EXPECT_EQ(kept_body_buffers(), 0u);
    EXPECT_FALSE(take_kept_buffer(CHUNK_BODY));
}

TEST_F(BodyBuffers, ASharedBodyIsGivenBackWhenItsLastHolderLetsGo) {
    std::string body(CHUNK_BODY, 'x');
    const char* memory = body.data();
    std::shared_ptr<const std::string> stored = share_body(std::move(body));
    std::shared_ptr<const std::string> answering = stored;
    EXPECT_EQ(*answering, std::string(CHUNK_BODY, 'x'));
    stored.reset();
    EXPECT_EQ(kept_body_buffers(), 0u);  // still being answered
    answering.reset();
    EXPECT_EQ(kept_body_buffers(), 1u);
    EXPECT_EQ(take_kept_buffer(CHUNK_BODY)->data(), memory);
}

TEST_F(BodyBuffers, OnlyBodiesWorthKeepingAreKeptAndOnlyUpToTheBound) {
    give_back_body_buffer(std::string(KEPT_BODY_MIN_BYTES - 1, 's'));
    give_back_body_buffer(std::string(KEPT_BODY_MAX_BYTES + 1, 'l'));
    EXPECT_EQ(kept_body_buffers(), 0u);

    // A kept buffer too small for a body stays kept.
    give_back_body_buffer(std::string(KEPT_BODY_MIN_BYTES, 'm'));
    EXPECT_FALSE(take_kept_buffer(CHUNK_BODY));
    EXPECT_EQ(kept_body_buffers(), 1u);

    for (std::size_t i = 0; i < KEPT_BODIES + 8; ++i) {
        give_back_body_buffer(std::string(CHUNK_BODY, 'c'));
    }
    EXPECT_EQ(kept_body_buffers(), KEPT_BODIES);
}

TEST_F(BodyBuffers, BuffersNobodyTookForAWhileAreFreed) {
    give_back_body_buffer(std::string(CHUNK_BODY, 'o'));
    free_idle_body_buffers(std::chrono::hours(1));
    EXPECT_EQ(kept_body_buffers(), 1u) << "given back just now";
    free_idle_body_buffers(std::chrono::seconds(0));
    EXPECT_EQ(kept_body_buffers(), 0u);
}

// Bodies start one after another; each wants the room of several. Past the bound the oldest
// reader gives its share up, even when it is the one that asks.
TEST(BodyMemory, PastTheBoundTheBodyReadingLongestIsShed) {
    BodyMemory memory(1000);
    std::vector<int> shed;
    std::vector<std::unique_ptr<BodyMemory::Share>> shares;
    for (int i = 0; i < 3; ++i) {
        shares.push_back(memory.start([&shed, i] { shed.push_back(i); }));
    }
    EXPECT_TRUE(shares[0]->grow(400));
    EXPECT_TRUE(shares[1]->grow(400));
    EXPECT_EQ(memory.in_use(), 800u);
    // The youngest needs 300 more than there is: the oldest goes.
    EXPECT_TRUE(shares[2]->grow(500));
    EXPECT_EQ(shed, std::vector<int>{0});
    EXPECT_EQ(memory.in_use(), 900u);
    EXPECT_FALSE(shares[0]->grow(1)) << "a shed body gets nothing more";

    // The oldest still reading asks for more than is left: it is the one to go.
    EXPECT_FALSE(shares[1]->grow(200));
    EXPECT_EQ(shed, std::vector<int>{0}) << "its own connection learns it from grow()";
    EXPECT_EQ(memory.in_use(), 500u);

    shares[2]->give_back(100);
    EXPECT_EQ(memory.in_use(), 400u);
    shares.clear();
    EXPECT_EQ(memory.in_use(), 0u);
    // A body larger than the whole bound never gets in.
    const auto alone = memory.start([] {});
    EXPECT_FALSE(alone->grow(1001));
}

}  // namespace
}  // namespace velorin::relay::http
