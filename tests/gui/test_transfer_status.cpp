#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_gui/transfer_status.hpp"

namespace velorin {
namespace {

using nlohmann::json;

struct StatusCase {
    std::string text;
    std::string direction;
    // Handed over apart from the text and not read out of it: "Downloading empty.txt." names no
    // percentage, yet 100 here makes it "Verifying".
    std::int64_t percent;
    std::string status;
};

TEST(TransferStatus, SessionTextsInRuleOrder) {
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
        // Only a sending text starting with "sent " is finished; receiving texts never are.
        {"Sent report.pdf.", "Receive", 50, "Downloading"},
        {"Resent report.pdf.", "Send", 100, "Uploading"},
        {"SENT report.pdf.", "Send", 100, "Sent"},
        {"", "Send", 0, "Uploading"},
        {"", "Receive", 0, "Downloading"},
    };
    for (const StatusCase& c : cases) {
        EXPECT_EQ(_transfer_status(c.text, c.direction, c.percent), c.status)
            << c.text << " / " << c.direction << " / " << c.percent;
    }
}

// The words are searched in the whole text, the file name included, so a name holding one of
// them decides the status at every step of that file's transfer.
TEST(TransferStatus, FileNameWordsCountToo) {
    const std::vector<StatusCase> cases = {
        {"Streamed preparing.txt: 10%", "Send", 10, "Preparing"},
        {"Sent preparing.txt.", "Send", 100, "Preparing"},
        {"Downloaded Preparing.TXT: 100%", "Receive", 100, "Preparing"},
        {"Uploaded resuming-notes.txt: 50%", "Send", 50, "Resuming"},
        {"Sent encrypting.md.", "Send", 100, "Encrypting"},
        {"Downloaded streamed.mp4: 20%", "Receive", 20, "Streaming"},
        {"Encrypting and uploading preparing.txt.", "Send", 0, "Preparing"},  // rule 1 first
    };
    for (const StatusCase& c : cases)
        EXPECT_EQ(_transfer_status(c.text, c.direction, c.percent), c.status) << c.text;
}

TEST(TransferStatus, DirectionFromPayload) {
    // Only the exact lower-case "send" means sending. Everything else in the list below, including
    // "Send" and a payload that is not an object, counts as receiving.
    EXPECT_EQ(_transfer_direction({{"direction", "send"}}), "Send");
    for (const json& payload : {json({{"direction", "receive"}}), json({{"direction", "Send"}}),
                                json({{"direction", nullptr}}), json::object(), json(nullptr)}) {
        EXPECT_EQ(_transfer_direction(payload), "Receive") << payload.dump();
    }
}

TEST(TransferStatus, FinishedStatuses) {
    for (const char* status : {"Sent", "Failed", "Canceled", "Declined", "Received"})
        EXPECT_TRUE(_is_finished_status(status)) << status;
    // The match is exact, so "sent" in lower case is not an end state. "Verifying" and "Canceling"
    // still have work ahead of them.
    for (const char* status :
         {"Offered", "Queued", "Preparing", "Encrypting", "Streaming", "Uploading", "Resuming",
          "Downloading", "Verifying", "Canceling", "", "sent"}) {
        EXPECT_FALSE(_is_finished_status(status)) << status;
    }
}

}  // namespace
}  // namespace velorin
