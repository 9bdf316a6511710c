// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_gui/logic/retry_rules.hpp"

namespace velorin {
namespace {

// Sets only the fields the rules are tested on; the others keep their defaults.
TransferRecord _row(const std::string& direction, const std::string& status,
                    bool chunks_gone = false) {
    TransferRecord record;
    record.direction = direction;
    record.status = status;
    record.chunks_gone = chunks_gone;
    return record;
}

// Retry fetches what the sender left on the relay: it works only where the sender may still
// serve the file.
TEST(RetryRules, OnlyADownloadWhoseSenderMayStillServeItCanBeRetried) {
    // Both flags must hold for a retry: the two rows that clear one of them get the same answer,
    // that the offer is no longer available.
    const RetryContext ready{true, true};
    // `chunks_gone` splits equal statuses: a canceled or failed download can be resumed while the
    // chunks remain, and otherwise the text depends on who ended it. "Declined" blocks even
    // without that flag. Outgoing rows are refused for their direction, even with the status
    // "Failed" that a download could be retried from.
    const struct {
        TransferRecord row;
        RetryContext context;
        std::string blocker;  // empty: Retry works
    } cases[] = {
        {_row("Receive", "Failed"), ready, ""},
        {_row("Receive", "Offered"), ready, ""},
        // A cancel towards a peer that keeps its chunks (an older one): the download resumes.
        {_row("Receive", "Canceled"), ready, ""},
        {_row("Receive", "Canceled", true), ready,
         "You canceled this file and the sender removed it from the relay. Ask them to send it "
         "again."},
        {_row("Receive", "Canceled by peer", true), ready,
         "The sender canceled this file. Ask them to send it again."},
        {_row("Receive", "Declined"), ready,
         "You declined this file: the sender stopped sending it. Ask them to send it again."},
        {_row("Receive", "Failed", true), ready,
         "The file is no longer on the relay: ask the sender to send it again."},
        {_row("Receive", "Downloading"), ready, "That transfer is not ready to retry."},
        {_row("Receive", "Received"), ready, "That transfer is not ready to retry."},
        {_row("Receive", "Failed"),
         {false, true},
         "The original file offer is no longer available."},
        {_row("Receive", "Failed"),
         {true, false},
         "The original file offer is no longer available."},
        {_row("Send", "Failed"), ready, "Only incoming file transfers can be retried."},
        {_row("Send", "Declined by peer"), ready, "Only incoming file transfers can be retried."},
    };
    // The texts are compared whole because the user reads them, so a change of wording has to be
    // made here too.
    for (const auto& c : cases) {
        EXPECT_EQ(retry_blocker(c.row, c.context), c.blocker)
            << c.row.direction << " " << c.row.status;
    }
}

// A reason is given for outgoing files that the receiver ended.
TEST(RetryRules, RowsThatEndedForGoodSayWhy) {
    EXPECT_EQ(ended_row_reason(_row("Send", "Declined by peer")),
              "The receiver declined this file.");
    EXPECT_EQ(ended_row_reason(_row("Send", "Canceled by peer")),
              "The receiver canceled this file.");
    // An empty text means there is nothing to explain: these rows can still be retried, were sent,
    // or were canceled on this side.
    for (const TransferRecord& open : {_row("Receive", "Failed"), _row("Receive", "Canceled"),
                                       _row("Send", "Sent"), _row("Send", "Canceled")}) {
        EXPECT_EQ(ended_row_reason(open), "") << open.direction << " " << open.status;
    }
}

}  // namespace
}  // namespace velorin
