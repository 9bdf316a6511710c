// SPDX-License-Identifier: Apache-2.0
#include "client_gui/logic/retry_rules.hpp"

#include <array>
#include <string_view>

namespace velorin {
namespace {

// Decides from a transfer's direction, status and removed-chunks flag whether its file can be
// fetched again, and words the reason when it cannot. An empty text means there is nothing to say:
// no blocker in one function, no final reason in the other. The retry check builds on the row
// reason, so both give the same words for an ended incoming row.
constexpr const char* SENDER_REMOVED =
    "The file is no longer on the relay: ask the sender to send it again.";

// "Received" belongs here as well: a file that has arrived is refused like one still moving.
bool _busy(std::string_view status) {
    constexpr std::array<std::string_view, 6> busy = {"Queued",    "Received",  "Resuming",
                                                      "Canceling", "Verifying", "Downloading"};
    for (std::string_view name : busy) {
        if (status == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string ended_row_reason(const TransferRecord& record) {
    if (record.direction == "Send") {
        if (record.status == "Declined by peer") {
            return "The receiver declined this file.";
        }
        if (record.status == "Canceled by peer") {
            return "The receiver canceled this file.";
        }
        return {};
    }
    if (record.status == "Declined") {
        return "You declined this file: the sender stopped sending it. Ask them to send it again.";
    }
    if (record.status == "Canceled by peer") {
        return "The sender canceled this file. Ask them to send it again.";
    }
    if (record.status == "Peer left") {
        return "The sender left before the file arrived. Once they are back and send it again, "
               "the download resumes from what arrived.";
    }
    // A canceled file whose chunks remain gets no reason here, so it can still be retried.
    if (record.status == "Canceled" && record.chunks_gone) {
        return "You canceled this file and the sender removed it from the relay. Ask them to "
               "send it again.";
    }
    return {};
}

std::string retry_blocker(const TransferRecord& record, const RetryContext& context) {
    if (record.direction != "Receive") {
        return "Only incoming file transfers can be retried.";
    }
    if (_busy(record.status)) {
        return "That transfer is not ready to retry.";
    }
    // This must come before the plain chunks_gone test, or a canceled row whose chunks are gone
    // would get the general text instead of the one that mentions the cancel.
    if (std::string ended = ended_row_reason(record); !ended.empty()) {
        return ended;
    }
    if (record.chunks_gone) {
        return SENDER_REMOVED;
    }
    if (!context.offer_kept || !context.session) {
        return "The original file offer is no longer available.";
    }
    return {};
}

}  // namespace velorin
