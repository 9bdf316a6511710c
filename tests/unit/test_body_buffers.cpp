// SPDX-License-Identifier: Apache-2.0
// The relay keeps the buffers of large bodies for the next ones instead of mapping new memory
// for every chunk, within a bound.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "relay/http/body_buffers.hpp"

namespace velorin::relay::http {
namespace {

constexpr std::size_t CHUNK_BODY = 1024 * 1024 + 28;

TEST(BodyBuffers, AGivenBackBufferServesTheNextBodyThatFitsIt) {
    std::string first = take_body_buffer(CHUNK_BODY);
    ASSERT_EQ(first.size(), CHUNK_BODY);
    const char* memory = first.data();
    give_back_body_buffer(std::move(first));
    EXPECT_EQ(kept_body_buffers(), 1u);

    // A shorter body (a file's last chunk) fits in it as well.
    std::string again = take_body_buffer(CHUNK_BODY - 1000);
    EXPECT_EQ(again.data(), memory);
    EXPECT_EQ(again.size(), CHUNK_BODY - 1000);
    EXPECT_EQ(kept_body_buffers(), 0u);
    // Nothing kept: a new buffer.
    const std::string other = take_body_buffer(CHUNK_BODY);
    EXPECT_NE(other.data(), memory);
    EXPECT_EQ(other.size(), CHUNK_BODY);
}

TEST(BodyBuffers, ASharedBodyIsGivenBackWhenItsLastHolderLetsGo) {
    std::string body = take_body_buffer(CHUNK_BODY);
    body.assign(CHUNK_BODY, 'x');
    const char* memory = body.data();
    std::shared_ptr<const std::string> stored = share_body(std::move(body));
    std::shared_ptr<const std::string> answering = stored;
    EXPECT_EQ(*answering, std::string(CHUNK_BODY, 'x'));
    stored.reset();
    EXPECT_EQ(kept_body_buffers(), 0u);  // still being answered
    answering.reset();
    EXPECT_EQ(kept_body_buffers(), 1u);
    EXPECT_EQ(take_body_buffer(CHUNK_BODY).data(), memory);
}

TEST(BodyBuffers, OnlyBodiesWorthKeepingAreKeptAndOnlyUpToTheBound) {
    give_back_body_buffer(std::string(KEPT_BODY_MIN_BYTES - 1, 's'));
    give_back_body_buffer(std::string(KEPT_BODY_MAX_BYTES + 1, 'l'));
    EXPECT_EQ(kept_body_buffers(), 0u);

    // A kept buffer too small for a body stays kept; the body gets a new one.
    give_back_body_buffer(std::string(KEPT_BODY_MIN_BYTES, 'm'));
    const std::string larger = take_body_buffer(CHUNK_BODY);
    EXPECT_EQ(larger.size(), CHUNK_BODY);
    EXPECT_EQ(kept_body_buffers(), 1u);

    std::vector<std::string> many;
    for (std::size_t i = 0; i < KEPT_BODIES + 8; ++i) {
        many.push_back(take_body_buffer(CHUNK_BODY));
    }
    for (std::string& buffer : many) {
        give_back_body_buffer(std::move(buffer));
    }
    EXPECT_EQ(kept_body_buffers(), KEPT_BODIES);
}

}  // namespace
}  // namespace velorin::relay::http
