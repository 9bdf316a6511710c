// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client_gui/logic/transfer_activity.hpp"

namespace velorin {
namespace {

// Pins down what a transfer row shows while its transfer runs, waits or has ended. Status lines
// are reduced to a short waiting text, and row_activity puts such a text in place of the status
// once progress has been quiet for STALL_SECONDS. TransferNotes keeps a bounded log of timed
// lines. Time is passed in as plain numbers and strings, so no test has to sleep.
TEST(TransferActivity, ARunningRowStallsAfterTheQuietTimeAndSaysWhatItWaitsFor) {
    struct Case {
        std::string status;
        std::string waiting_for;
        std::optional<double> last_progress_at;
        double now;
        std::string shown;
        bool shows_rate;
    };
    // The limit is inclusive: quiet for exactly STALL_SECONDS is stalled, 0.01 less is not. A
    // stalled row without a waiting text keeps its status but loses its rate. That Streaming row
    // is quiet for 60 - 10 = 50 seconds, so it holds only while STALL_SECONDS is at most 50.
    // Without a progress time, or with a status that is not running, a row does not stall.
    const std::vector<Case> cases = {
        {"Downloading", "Waiting for chunk 12/600", 10.0, 10.0 + STALL_SECONDS - 0.01,
         "Downloading", true},
        {"Downloading", "Waiting for chunk 12/600", 10.0, 10.0 + STALL_SECONDS,
         "Waiting for chunk 12/600", false},
        {"Streaming", "", 10.0, 60.0, "Streaming", false},
        {"Streaming", "Waiting for receiver", std::nullopt, 60.0, "Streaming", true},
        {"Canceled by peer", "Waiting for receiver", 10.0, 60.0, "Canceled by peer", true},
        {"Sent", "", 10.0, 60.0, "Sent", true},
    };
    for (const Case& c : cases) {
        const RowActivity activity =
            row_activity(c.status, c.waiting_for, c.last_progress_at, c.now);
        EXPECT_EQ(activity.status_text, c.shown) << c.status << " at " << c.now;
        EXPECT_EQ(activity.shows_rate, c.shows_rate) << c.status << " at " << c.now;
    }
}

TEST(TransferActivity, WaitingLinesNameWhatTheTransferWaitsFor) {
    // The tail is cut off, such as "to arrive" or the "(2/4)" count. A line that lacks the
    // expected part, like a chunk number or the colon after "Paused", yields an empty text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Waiting for receiver cleanup before uploading more chunks to the relay.",
         "Waiting for receiver"},
        {"Waiting for chunk 12/600 to arrive.", "Waiting for chunk 12/600"},
        {"Retrying upload chunk 3/10 (2/4).", "Retrying upload chunk 3/10"},
        {"Paused: Alice seems to be offline.", "Paused"},
        {"Paused", ""},
        {"Retrying (2/4).", ""},
        {"Waiting for chunk  to arrive", ""},
        {"Cancel requested for the selected transfer.", ""},
        {"", ""},
    };
    for (const auto& [line, waiting] : cases) {
        EXPECT_EQ(line_waits_for(line), waiting) << line;
    }
    EXPECT_TRUE(transfer_line_needs_person("Peer declined a file transfer."));
    EXPECT_TRUE(transfer_line_needs_person("Could not tell the peer about the cancel: down"));
    EXPECT_FALSE(transfer_line_needs_person("Waiting for chunk 1/2 to arrive."));
    EXPECT_FALSE(transfer_line_needs_person("Paused: Alice seems to be offline."));
}

TEST(TransferActivity, NotesCountRepeatsAndKeepOnlyTheNewest) {
    TransferNotes notes;
    EXPECT_TRUE(notes.empty());
    notes.add("9:00 AM", "Waiting for chunk 1/9 to arrive.");
    notes.add("9:01 AM", "Waiting for chunk 1/9 to arrive.");
    // A repeat is folded into the existing note, which takes the newer time and a count.
    EXPECT_EQ(notes.text(), "9:01 AM  Waiting for chunk 1/9 to arrive. (\u00d72)");
    // Adds TRANSFER_NOTE_LINES different notes after the folded one, one more than fits, so the
    // oldest must drop out.
    for (std::size_t line = 2; line <= TRANSFER_NOTE_LINES + 1; ++line) {
        notes.add("9:02 AM", "line " + std::to_string(line));
    }
    std::string expected;
    for (std::size_t line = 2; line <= TRANSFER_NOTE_LINES + 1; ++line) {
        expected += (line > 2 ? "\n" : "") + std::string("9:02 AM  line ") + std::to_string(line);
    }
    EXPECT_EQ(notes.text(), expected);
}

}  // namespace
}  // namespace velorin
