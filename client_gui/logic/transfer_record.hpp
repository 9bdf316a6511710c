// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the transfers table knows of one transfer, and how an event's figures change it.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client_gui/logic/transfer_activity.hpp"

namespace velorin {

struct TransferRecord {
    std::string filename;
    std::string direction;  // "Send" or "Receive"
    std::string status;
    std::string path;  // the final path of a received file
    std::optional<std::int64_t> percent;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> bytes_done;
    std::optional<std::int64_t> rate_bps;
    std::optional<std::int64_t> eta_seconds;
    std::optional<bool> resumable;
    // Set once its chunks are gone from the relay (the sender cancelled, or was told of a cancel
    // here): Retry is refused.
    bool chunks_gone = false;
    // A sent file the receiver declined: its sender stopped, so its cancel reads as the decline.
    bool declined_by_peer = false;
    std::optional<double> last_progress_at;  // monotonic seconds of its latest progress
    std::string waiting_for;                 // what its latest diagnostic says it waits for
    std::string route;    // "direct" or "relay" once the session named its chunks' path
    TransferNotes notes;  // its latest diagnostics, shown as the row's tooltip
};

// What one event changes: texts when not empty, numbers when set (the JSON ones when not empty
// text, read with safe_int), the flags when set.
struct TransferUpdate {
    std::string filename;
    std::string direction;
    std::string status;
    std::string path;
    std::optional<std::int64_t> percent;  // clamped to 0..100
    std::optional<nlohmann::json> size;
    std::optional<nlohmann::json> bytes_done;
    std::optional<nlohmann::json> rate_bps;
    std::optional<nlohmann::json> eta_seconds;
    std::optional<bool> resumable;
    std::optional<bool> chunks_gone;
    // Set by a progress event: the row moved at this monotonic time and waits for nothing.
    std::optional<double> progressed_at;
};

// Applies the update; a record whose status is then a finished one has no rate or time left.
void apply_transfer_update(TransferRecord& record, const TransferUpdate& update);

}  // namespace velorin
