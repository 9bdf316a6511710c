// SPDX-License-Identifier: Apache-2.0
#include "client_gui/logic/transfer_status.hpp"

#include "client_gui/logic/user_text.hpp"
#include "velorin/common/lenient_json.hpp"

namespace velorin {

std::string transfer_direction(const nlohmann::json& payload) {
    const nlohmann::json* direction = json_member(payload, "direction");
    // The type is checked before get_ref, which throws on a member that is not a string; a missing
    // or odd direction therefore reads as "Receive".
    const bool sending = direction != nullptr && direction->is_string() &&
                         direction->get_ref<const std::string&>() == "send";
    return sending ? "Send" : "Receive";
}

std::string transfer_status(std::string_view text, std::string_view filename,
                            std::string_view direction, std::int64_t percent) {
    std::string words(text);
    // With the name preparing.txt, "Sent preparing.txt" is cut to "Sent ", whose remaining blank
    // still satisfies the "sent " rule below.
    if (const std::size_t at = filename.empty() ? std::string::npos : words.rfind(filename);
        at != std::string::npos) {
        words.erase(at, filename.size());
    }
    // The searched words are ASCII, so lowering ASCII letters finds every match that full Unicode
    // lower-casing would.
    const std::string lowered = ascii_lower(words);
    const auto contains = [&](std::string_view word) {
        return lowered.find(word) != std::string::npos;
    };
    const bool sending = direction == "Send";
    // The first match wins, so a sending text that starts with "sent " but also contains
    // "streamed" is "Streaming", not "Sent".
    if (lowered.starts_with("queued "))
        return "Queued";
    if (contains("preparing"))
        return "Preparing";
    if (contains("streaming") || contains("streamed"))
        return "Streaming";
    if (contains("encrypting"))
        return "Encrypting";
    if (contains("resuming"))
        return "Resuming";
    if (sending && lowered.starts_with("sent "))
        return "Sent";
    if (sending)
        return "Uploading";
    // The percentage matters only here: a receiving text with no keyword gives "Downloading" at 99
    // and "Verifying" at 100.
    return percent >= 100 ? "Verifying" : "Downloading";
}

bool is_finished_status(std::string_view status) {
    // The match is exact, case included. "Verifying" is absent, so a received file at 100% still
    // counts as running until its status becomes "Received".
    return status == "Sent" || status == "Failed" || status == "Canceled" ||
           status == "Canceled by peer" || status == "Declined" || status == "Declined by peer" ||
           status == "Received" || status == "Peer left";
}

}  // namespace velorin
