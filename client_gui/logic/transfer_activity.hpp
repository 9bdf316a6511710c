// SPDX-License-Identifier: Apache-2.0
#pragma once

// How a transfer row reads while it is not moving, and the diagnostics it keeps for its tooltip
// instead of the chat log.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace velorin {

// Seconds without progress after which a running row's rate and time left no longer describe it.
inline constexpr double STALL_SECONDS = 4.0;
// Diagnostics a row keeps for its tooltip.
inline constexpr std::size_t TRANSFER_NOTE_LINES = 6;

// What a row shows for its state: the status, or what it waits for once it has stalled, and
// whether its rate and time left are shown.
struct RowActivity {
    std::string status_text;
    bool shows_rate = true;
};

// A row stalls when its latest progress (a monotonic time; none: it never moved) lies
// STALL_SECONDS or more before `now`; finished rows never do.
RowActivity row_activity(std::string_view status, std::string_view waiting_for,
                         std::optional<double> last_progress_at, double now);

// What a transfer's diagnostic line says it waits for, as its row shows it: "Waiting for
// receiver", "Waiting for chunk 12/600", "Retrying upload chunk 3/10", "Paused" (the peer is
// offline); empty for other lines.
std::string line_waits_for(std::string_view line);

// Whether a transfer's diagnostic also belongs in the chat log: the peer's decline, and the
// failures to tell the peer something, need the person; waiting, retry and clean-up lines do not.
bool transfer_line_needs_person(std::string_view line);

// The latest diagnostics of one transfer, oldest first. A line equal to the newest one is
// counted rather than kept again, so a repeated waiting line takes one place.
class TransferNotes {
  public:
    void add(const std::string& time_of_day, const std::string& line);
    // One line per note: "{time}  {line}", with " (×{n})" for a repeated one.
    std::string text() const;
    bool empty() const { return notes_.empty(); }

  private:
    struct Note {
        std::string time_of_day;
        std::string line;
        int count = 1;
    };
    std::deque<Note> notes_;
};

}  // namespace velorin
