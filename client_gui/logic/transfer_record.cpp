// SPDX-License-Identifier: Apache-2.0
#include "client_gui/logic/transfer_record.hpp"

#include <algorithm>

#include "client_gui/logic/transfer_status.hpp"
#include "velorin/common/lenient_json.hpp"

namespace velorin {
namespace {

void _set_text(std::string& field, const std::string& value) {
    // An empty value means the event did not mention this text, so an update cannot clear a field.
    if (!value.empty()) {
        field = value;
    }
}

// Counts a number member only when it is given and not empty text.
void _set_count(std::optional<std::int64_t>& field, const std::optional<nlohmann::json>& value) {
    // Unset and empty text both leave the figure as it was; anything else, a JSON null included,
    // is handed to safe_int.
    if (value && !(value->is_string() && value->get<std::string>().empty())) {
        field = safe_int(*value, 0);
    }
}

}  // namespace

void apply_transfer_update(TransferRecord& record, const TransferUpdate& update) {
    _set_text(record.filename, update.filename);
    _set_text(record.direction, update.direction);
    _set_text(record.status, update.status);
    _set_text(record.path, update.path);
    if (update.percent) {
        record.percent = std::clamp<std::int64_t>(*update.percent, 0, 100);
    }
    _set_count(record.size, update.size);
    _set_count(record.bytes_done, update.bytes_done);
    _set_count(record.rate_bps, update.rate_bps);
    _set_count(record.eta_seconds, update.eta_seconds);
    if (update.resumable) {
        record.resumable = *update.resumable;
    }
    if (update.chunks_gone) {
        record.chunks_gone = *update.chunks_gone;
    }
    if (update.progressed_at) {
        // Progress ends a wait, so the waiting text goes too; left in place, it would name an old
        // wait at the next stall.
        record.last_progress_at = update.progressed_at;
        record.waiting_for.clear();
    }
    // Tests the merged status, not the update's own, so a late figure that carries no status
    // cannot give a finished row a rate again. It has to come after the counts are set, or they
    // would overwrite these zeros.
    if (is_finished_status(record.status)) {
        record.rate_bps = 0;
        record.eta_seconds = 0;
    }
}

}  // namespace velorin
