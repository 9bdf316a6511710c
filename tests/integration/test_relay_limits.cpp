// SPDX-License-Identifier: Apache-2.0
// The relay tells its limits in /health, and a sender that must store a whole file on the relay
// before the peer fetches it checks them first.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/transfer_pair.hpp"
#include "velorin/net/relay_client.hpp"
#include "velorin/net/relay_limits.hpp"

namespace velorin {
namespace {

using testing::MiB;

TEST(RelayLimitsInHealth, HealthListsTheLimitsTheRelayEnforces) {
    relay::ServerOptions options = testing::test_relay_options();
    options.max_message_bytes = 40'000;
    options.max_chunk_bytes = 600'000;
    options.max_messages_per_mailbox = 77;
    options.max_session_message_bytes = 5 * MiB;
    options.max_session_chunk_bytes = 9 * MiB;
    testing::TestRelay relay(testing::RelayTransport::http, options);
    const RelayLimits limits = relay_limits(RelayClient(relay.url()).health());
    EXPECT_EQ(limits.max_connections, relay->connection_limit());
    EXPECT_EQ(limits.max_message_bytes, 40'000u);
    EXPECT_EQ(limits.max_chunk_bytes, 600'000u);
    EXPECT_EQ(limits.max_messages, 77u);
    EXPECT_EQ(limits.max_session_message_bytes, 5u * MiB);
    EXPECT_EQ(limits.max_session_chunk_bytes, 9u * MiB);
    EXPECT_EQ(limits.min_chunk_cost_bytes, 512u);
}

// To a peer that cannot stream, a file past the session's chunk quota fails before its first
// chunk, with a message that says why; one that fits is sent as before.
TEST(RelayLimitsInHealth, ALegacySendPastTheSessionQuotaFailsAtOnce) {
    relay::ServerOptions options = testing::test_relay_options();
    options.max_session_chunk_bytes = 4 * MiB;
    testing::TransferPair pair(false, testing::fast_session_timings(), options);
    const auto big = pair.outbox() / "big.bin";
    testing::write_pattern_file(big, 4 * MiB);  // 4 sealed chunks: 112 bytes too many
    pair.sender->send_file(big);
    ASSERT_TRUE(pair.sender_events.wait_for("error", {}, std::chrono::seconds(10)));
    const auto failed = pair.sender_events.matching("error").at(0);
    EXPECT_EQ(failed.text(),
              "File send failed: big.bin is too large for this relay: the peer's app receives "
              "files only in one piece, which needs 4.0 MiB on the relay, and the relay keeps at "
              "most 4.0 MiB for a session. Send it to a peer with a newer app, or through a "
              "relay that allows more.");
    const std::string id = failed.payload.at("id").get<std::string>();
    EXPECT_TRUE(pair.sender_events.matching("transfer", testing::for_transfer(id)).size() <= 1)
        << "no chunk was uploaded";
    EXPECT_EQ(pair.relay->stored_chunk_count(), 0u);
    EXPECT_EQ(pair.receiver_events.count("file_offer"), 0u);

    const auto fits = pair.outbox() / "fits.bin";
    testing::write_pattern_file(fits, 3 * MiB + 5);
    const auto offer = pair.send_and_wait_for_offer(fits);
    const std::string fits_id = offer.at("file_id").get<std::string>();
    pair.receiver->download_offer(offer, pair.inbox());
    EXPECT_EQ(pair.wait_for_download_outcome(fits_id).type, "received");
}

// The quota is the session's, not the file's: a file that fits alone but not beside one still
// waiting for the peer fails at a chunk the relay refuses, and the chunks of it already stored
// are taken off the relay again.
TEST(RelayLimitsInHealth, AnUploadTheRelayRefusesMidwayLeavesNoChunkBehind) {
    relay::ServerOptions options = testing::test_relay_options();
    options.max_session_chunk_bytes = 5 * MiB;
    testing::TransferPair pair(false, testing::fast_session_timings(), options);
    const auto first = pair.outbox() / "first.bin";
    const auto second = pair.outbox() / "second.bin";
    testing::write_pattern_file(first, 3 * MiB);
    testing::write_pattern_file(second, 3 * MiB, 2);
    pair.send_and_wait_for_offer(first);
    ASSERT_EQ(pair.relay->stored_chunk_count(), 3u);

    pair.sender->send_file(second);
    ASSERT_TRUE(pair.sender_events.wait_for("error", {}, std::chrono::seconds(10)));
    const std::string text = pair.sender_events.matching("error").at(0).text();
    // Which chunk the relay refuses depends on which of the uploads under way comes last.
    EXPECT_EQ(text.rfind("File send failed: Could not upload chunk ", 0), 0u) << text;
    EXPECT_NE(text.find("/3: Relay error 507: {\"ok\":false,\"error\":\"session storage full\"}"),
              std::string::npos)
        << text;
    EXPECT_EQ(pair.relay->stored_chunk_count(), 3u) << "the first chunk of second.bin stayed";
}

}  // namespace
}  // namespace velorin
