// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_gui/logic/transfer_status.hpp"

namespace velorin {
namespace {

using nlohmann::json;

// Checks how a progress text, file name, direction and percent become the one-word status of a
// transfer, and which statuses count as finished. The tables run through transfer_status, where
// the order of the word rules matters because one text can match several. Direction is checked
// apart, from the JSON payload, and yields the same "Send" and "Receive" words that the status
// tables pass in.
struct StatusCase {
    std::string text;
    std::string direction;
    std::int64_t percent;
    std::string status;
};

TEST(TransferStatus, SessionTextsInRuleOrder) {
    // "Encrypting and uploading" holds two of the words and must give Encrypting. For receiving,
    // the percent also counts: 99 is still Downloading, while 100 and anything above, such as 150,
    // is Verifying. A sending text at 100 percent stays Uploading until the text itself says it
    // was sent.
    const std::vector<StatusCase> cases = {
        {"Preparing report.pdf.", "Send", 0, "Preparing"},
        {"Preparing report.pdf: 40%", "Send", 40, "Preparing"},
        {"Encrypting and uploading report.pdf.", "Send", 0, "Encrypting"},
        {"Streamed report.pdf: 60%", "Send", 60, "Streaming"},
        {"Uploaded report.pdf: 60%", "Send", 60, "Uploading"},
        {"Uploaded report.pdf: 100%", "Send", 100, "Uploading"},
        {"Sent report.pdf.", "Send", 100, "Sent"},
        {"Resuming report.pdf.", "Receive", 40, "Resuming"},
        {"Downloading report.pdf.", "Receive", 0, "Downloading"},
        {"Downloading empty.txt.", "Receive", 100, "Verifying"},
        {"Downloaded report.pdf: 99%", "Receive", 99, "Downloading"},
        {"Downloaded report.pdf: 100%", "Receive", 100, "Verifying"},
        {"Downloaded report.pdf: 100%", "Receive", 150, "Verifying"},
        // A download waiting for its turn behind the ones running.
        {"Queued report.pdf.", "Receive", 0, "Queued"},
        // Only a sending text starting with "sent " is finished; receiving texts never are.
        {"Sent report.pdf.", "Receive", 50, "Downloading"},
        {"Resent report.pdf.", "Send", 100, "Uploading"},
        {"SENT report.pdf.", "Send", 100, "Sent"},
        {"", "Send", 0, "Uploading"},
        {"", "Receive", 0, "Downloading"},
    };
    for (const StatusCase& c : cases) {
        // The same name is passed for each row, so in the empty.txt row there is nothing to take
        // out and the words decide alone.
        EXPECT_EQ(transfer_status(c.text, "report.pdf", c.direction, c.percent), c.status)
            << c.text << " / " << c.direction << " / " << c.percent;
    }
}

// A file name that holds one of the words must not decide the status: the name is taken out of
// the text before the words are searched.
TEST(TransferStatus, FileNameWordsDoNotCount) {
    struct NamedCase {
        std::string text;
        std::string filename;
        std::string direction;
        std::int64_t percent;
        std::string status;
    };
    // The last row shows what the name would do if left in: "preparing" is found in the text and
    // wins over the leading "Sent". In the row for the name "a", cutting each "a" would turn
    // "Preparing" into "Prepring" and lose the match. In "Sent Sent." the first word must survive
    // and only the second is the name.
    const std::vector<NamedCase> cases = {
        {"Preparing preparing.txt: 10%", "preparing.txt", "Send", 10, "Preparing"},
        {"Streamed preparing.txt: 10%", "preparing.txt", "Send", 10, "Streaming"},
        {"Sent preparing.txt.", "preparing.txt", "Send", 100, "Sent"},
        {"Downloaded Preparing.TXT: 100%", "Preparing.TXT", "Receive", 100, "Verifying"},
        {"Uploaded resuming-notes.txt: 50%", "resuming-notes.txt", "Send", 50, "Uploading"},
        {"Sent encrypting.md.", "encrypting.md", "Send", 100, "Sent"},
        {"Downloaded streamed.mp4: 20%", "streamed.mp4", "Receive", 20, "Downloading"},
        {"Downloaded queued notes.txt: 20%", "queued notes.txt", "Receive", 20, "Downloading"},
        {"Queued queued notes.txt.", "queued notes.txt", "Receive", 0, "Queued"},
        {"Encrypting and uploading preparing.txt.", "preparing.txt", "Send", 0, "Encrypting"},
        // Only the name's own place is taken out, never the words around it.
        {"Preparing a: 40%", "a", "Send", 40, "Preparing"},
        {"Sent Sent.", "Sent", "Send", 100, "Sent"},
        // Without a name the whole text counts.
        {"Sent preparing.txt.", "", "Send", 100, "Preparing"},
    };
    for (const NamedCase& c : cases) {
        EXPECT_EQ(transfer_status(c.text, c.filename, c.direction, c.percent), c.status) << c.text;
    }
}

TEST(TransferStatus, DirectionFromPayload) {
    EXPECT_EQ(transfer_direction({{"direction", "send"}}), "Send");
    // Only the exact lower-case "send" means sending. Another spelling, a null value, a missing
    // key and a payload that is not an object all fall back to "Receive" without an error.
    for (const json& payload : {json({{"direction", "receive"}}), json({{"direction", "Send"}}),
                                json({{"direction", nullptr}}), json::object(), json(nullptr)}) {
        EXPECT_EQ(transfer_direction(payload), "Receive") << payload.dump();
    }
}

TEST(TransferStatus, FinishedStatuses) {
    // Of the words the tables above expect from transfer_status, only "Sent" is in this list; the
    // other endings are recognised here all the same.
    for (const char* status : {"Sent", "Failed", "Canceled", "Declined", "Received", "Peer left"})
        EXPECT_TRUE(is_finished_status(status)) << status;
    // The match is exact, so "sent" is not finished. "Verifying" and "Canceling" are not either,
    // since both describe work still going on.
    for (const char* status :
         {"Offered", "Queued", "Preparing", "Encrypting", "Streaming", "Uploading", "Resuming",
          "Downloading", "Verifying", "Canceling", "", "sent"}) {
        EXPECT_FALSE(is_finished_status(status)) << status;
    }
}

}  // namespace
}  // namespace velorin
