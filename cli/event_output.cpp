// SPDX-License-Identifier: Apache-2.0
#include "cli/event_output.hpp"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>

#include "cli/terminal_text.hpp"
#include "velorin/common/encoding.hpp"
#include "velorin/common/lenient_json.hpp"

namespace velorin::cli {

// Writes session events to stdout, either as one JSON object per line or as text for people. In
// text mode, events of files inside a folder are split off first, transfers on a terminal become a
// progress bar, and the rest become plain lines. Lines and bar share bar_open_: a line first
// closes an open bar, so the two never run together. Folder progress is kept per folder id across
// events.
std::string event_json_line(const std::string& type, const nlohmann::json& payload) {
    // ordered_json keeps insertion order, which puts "type" first. A payload member also called
    // "type" would replace its value.
    nlohmann::ordered_json line;
    line["type"] = type;
    if (payload.is_object()) {
        for (const auto& [key, value] : payload.items()) {
            line[key] = value;
        }
    }
    return ascii_json(line, true);
}

std::string progress_bar_text(const nlohmann::json& payload, int width) {
    // Clamping keeps both string lengths below from going negative, which the cast to size_t would
    // turn into a huge count. With 45 percent and width 30, 45 * 30 / 100 gives 13 "#" and 17 ".".
    const std::int64_t percent =
        std::clamp<std::int64_t>(safe_int(payload.value("percent", nlohmann::json(0))), 0, 100);
    const auto filled = static_cast<int>(percent * width / 100);
    std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                      std::string(static_cast<std::size_t>(width - filled), '.') + "]";
    char tail[64];
    const double rate = static_cast<double>(safe_int(payload.value("rate_bps", nlohmann::json(0))));
    std::snprintf(tail, sizeof tail, " %3" PRId64 "%%  %.1f MB/s  ", percent, rate / 1e6);
    // Made terminal-safe here because _progress writes the bar without going through _line.
    return bar + tail + terminal_safe_text(member_text(payload, "filename"));
}

void EventOutput::print(const std::string& type, const nlohmann::json& payload) {
    // Comes first so that JSON output stays exact, with no bar and no folder state. The flush lets
    // a reading program see each event at once.
    if (json_) {
        std::fputs((event_json_line(type, payload) + "\n").c_str(), stdout);
        std::fflush(stdout);
        return;
    }
    // Has to precede the transfer case, or each file of a folder would draw a bar of its own.
    if (const std::optional<std::string> folder = folder_of_file_event(payload)) {
        _folder_file(*folder, type, payload);
        return;
    }
    if (type == "transfer" && terminal_) {
        // A download waiting for its turn has no progress to draw yet.
        if (member_text(payload, "text").starts_with("Queued ")) {
            _line(member_text(payload, "text"));
        } else {
            _progress(payload);
        }
        return;
    }
    if (type == "chat") {
        const nlohmann::json* message = json_member(payload, "message");
        if (message != nullptr) {
            _line(member_text_or(*message, "display_name", "Peer") + ": " +
                  member_text(*message, "text"));
        }
    } else if (type == "chat_sent") {
        const nlohmann::json* message = json_member(payload, "message");
        if (message != nullptr) {
            _line("You: " + member_text(*message, "text"));
        }
    } else if (type == "file_offer") {
        const nlohmann::json* offer = json_member(payload, "offer");
        if (offer != nullptr) {
            _line("Incoming file " + member_text(*offer, "filename") + " (" +
                  std::to_string(safe_int(offer->value("size", nlohmann::json(0)))) + " bytes).");
        }
    } else if (type == "error") {
        _line("Error: " + member_text(payload, "text"));
    } else {
        _line(member_text(payload, "text"));
    }
}

void EventOutput::finish() {
    // Does nothing without an open bar, so callers need not check.
    if (bar_open_) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
        bar_open_ = false;
    }
}

void EventOutput::_line(const std::string& text) {
    finish();
    // Every line carries text that others chose (names, chats, file names, relay messages).
    std::fputs((terminal_safe_text(text) + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void EventOutput::_progress(const nlohmann::json& payload) {
    // \r redraws the bar; \033[K clears what a longer earlier line left behind.
    std::fputs(("\r" + progress_bar_text(payload) + "\033[K").c_str(), stdout);
    std::fflush(stdout);
    bar_open_ = true;
    if (safe_int(payload.value("percent", nlohmann::json(0))) >= 100) {
        finish();
    }
}

void EventOutput::_folder_file(const std::string& folder_id, const std::string& type,
                               const nlohmann::json& payload) {
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    FolderProgress& folder = folders_[folder_id];
    // Updated before the figures are read, so they include this event.
    folder.update(type, payload, now);
    const FileEnd end = file_event_end(type, payload);
    if (end == FileEnd::done) {
        _line(type == "received" ? member_text(payload, "text")
                                 : "Sent " + member_text(payload, "relative_path") + ".");
    } else if (end == FileEnd::failed) {
        _line((type == "error" ? "Error: " : "") + member_text(payload, "text"));
    }
    if (!terminal_)
        return;
    const FolderFigures figures = folder.figures(now);
    const std::string name = figures.name + " (" + std::to_string(figures.files_done) + "/" +
                             std::to_string(figures.files) + " files)";
    _progress({{"percent", figures.percent}, {"rate_bps", figures.rate_bps}, {"filename", name}});
    // Failed files count as ended: with 3 files, 2 done and 1 failed, 3 < 3 is false and the
    // folder is closed. finish is needed below because such a bar may stop short of 100 percent.
    if (figures.files_done + figures.files_failed < figures.files)
        return;
    finish();
    // Ends the life of the object behind the folder reference; a later event with this id starts
    // from zero.
    folders_.erase(folder_id);
}

}  // namespace velorin::cli
