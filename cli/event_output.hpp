// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "velorin/session/folder_progress.hpp"

namespace velorin::cli {

// Prints session events on stdout: one JSON object per line (exact), or lines for people, with
// outside text made safe for a terminal, and a progress bar that redraws in place when stdout
// is a terminal.
class EventOutput {
  public:
    EventOutput(bool json, bool terminal) : json_(json), terminal_(terminal) {}

    void print(const std::string& type, const nlohmann::json& payload);
    // Ends a progress bar line that is still open.
    void finish();

  private:
    void _line(const std::string& text);
    void _progress(const nlohmann::json& payload);
    // A file of a sent or received folder: one line when it ends, and the folder's bar.
    void _folder_file(const std::string& folder_id, const std::string& type,
                      const nlohmann::json& payload);

    bool json_;
    bool terminal_;
    bool bar_open_ = false;
    std::map<std::string, FolderProgress> folders_;
};

// `{"type": "<type>", <payload members>}` with ", " and ": " separators, non-ASCII escaped.
std::string event_json_line(const std::string& type, const nlohmann::json& payload);

// "[#####.....]  45%  12.3 MB/s  report.pdf" for a "transfer" payload.
std::string progress_bar_text(const nlohmann::json& payload, int width = 30);

}  // namespace velorin::cli
