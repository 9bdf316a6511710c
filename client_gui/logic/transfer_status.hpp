// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// How the transfers table names a transfer's state from the session's event texts.
namespace velorin {

// "Send" when the payload's "direction" is exactly "send", otherwise "Receive".
std::string transfer_direction(const nlohmann::json& payload);

// The status for a "transfer" event, by the first matching rule on the lower-cased text: a text
// starting with "queued " (a download waiting for its turn) is "Queued"; "preparing"; "streaming"
// or "streamed"; "encrypting"; "resuming"; a sending text starting with "sent "; any other sending
// text is "Uploading"; a receiving one is "Verifying" at 100% or more and "Downloading" below. The
// file name is taken out of the text first (its last occurrence, where every session text puts it),
// so a file called "preparing.txt" still ends as "Sent".
std::string transfer_status(std::string_view text, std::string_view filename,
                            std::string_view direction, std::int64_t percent);

// "Sent", "Failed", "Canceled", "Canceled by peer", "Declined", "Declined by peer", "Received"
// and "Peer left" (the peer left while it ran): rows in these
// states have no rate or time left, cannot be cancelled and are removed by Clear Done.
bool is_finished_status(std::string_view status);

}  // namespace velorin
