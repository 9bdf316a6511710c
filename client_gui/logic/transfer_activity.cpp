// SPDX-License-Identifier: Apache-2.0
#include "client_gui/logic/transfer_activity.hpp"

#include "client_gui/logic/transfer_status.hpp"

namespace velorin {
namespace {

// The part of `line` between `prefix` and `suffix`, when it has both.
std::optional<std::string_view> _between(std::string_view line, std::string_view prefix,
                                         std::string_view suffix) {
    // The length test keeps prefix and suffix from overlapping. "Waiting for chunk to arrive." has
    // 28 characters and matches both ends, but they need 18 + 11 = 29; without the test the
    // subtraction below would wrap around.
    if (!line.starts_with(prefix) || !line.ends_with(suffix) ||
        line.size() < prefix.size() + suffix.size()) {
        return std::nullopt;
    }
    return line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
}

}  // namespace

RowActivity row_activity(std::string_view status, std::string_view waiting_for,
                         std::optional<double> last_progress_at, double now) {
    // A row stalls once STALL_SECONDS have passed since its last progress, the exact limit
    // included. A finished row, or one without a progress time, does not stall.
    const bool stalled =
        !is_finished_status(status) && last_progress_at && now - *last_progress_at >= STALL_SECONDS;
    if (!stalled) {
        return {std::string(status), true};
    }
    // A stalled row shows what it waits for when that is known and otherwise keeps its status; the
    // false marks it as stalled.
    return {std::string(waiting_for.empty() ? status : waiting_for), false};
}

std::string line_waits_for(std::string_view line) {
    if (line.starts_with("Waiting for receiver cleanup")) {
        return "Waiting for receiver";
    }
    // "Paused: {name} seems to be offline."
    if (line.starts_with("Paused: ")) {
        return "Paused";
    }
    if (const auto chunk = _between(line, "Waiting for chunk ", " to arrive.")) {
        return "Waiting for chunk " + std::string(*chunk);
    }
    // "Retrying {label} ({next}/{attempts})."
    if (line.starts_with("Retrying ")) {
        // The search runs from the end because a label may hold brackets itself: "Retrying a
        // (1).txt (2/5)." gives "Retrying a (1).txt".
        const std::size_t attempt = line.rfind(" (");
        // "Retrying " takes 9 characters, so a position above 9 means the label is not empty.
        if (attempt != std::string_view::npos && attempt > 9) {
            return std::string(line.substr(0, attempt));
        }
    }
    return {};
}

bool transfer_line_needs_person(std::string_view line) {
    return line.starts_with("Peer declined") ||
           line.starts_with("Could not notify sender of declined file") ||
           line.starts_with("Could not tell the peer about the cancel");
}

void TransferNotes::add(const std::string& time_of_day, const std::string& line) {
    // Only the newest note is compared, so repeats in a row merge under the latest time, while A,
    // B, A stays three notes.
    if (!notes_.empty() && notes_.back().line == line) {
        notes_.back().time_of_day = time_of_day;
        ++notes_.back().count;
        return;
    }
    notes_.push_back({time_of_day, line, 1});
    // Trimming from the front drops the oldest notes; a merged repeat returns earlier because it
    // adds none.
    while (notes_.size() > TRANSFER_NOTE_LINES) {
        notes_.pop_front();
    }
}

std::string TransferNotes::text() const {
    std::string text;
    for (const Note& note : notes_) {
        if (!text.empty()) {
            text += "\n";
        }
        text += note.time_of_day + "  " + note.line;
        // A line noted once carries no count; after three in a row it ends in " (×3)".
        if (note.count > 1) {
            text += " (\u00d7" + std::to_string(note.count) + ")";
        }
    }
    return text;
}

}  // namespace velorin
