// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client_gui/logic/folder_rows.hpp"

namespace velorin {

class PanelHost;
class TransfersPanel;

// The folders of the transfers table: one row per sent or received folder, the one question for
// all of a folder's offers, and Cancel and Retry acting on every file of it. Rows are the
// panel's; this keeps what each folder's row is made from.
class TransferFolders {
  public:
    TransferFolders(PanelHost& host, TransfersPanel& panel) : host_(host), panel_(panel) {}

    // True when the event belongs to a folder and was handled.
    bool take_event(const std::string& type, const nlohmann::json& payload);
    // Cancel and Retry of a row; false when `id` is no folder's.
    bool cancel(const std::string& id);
    bool retry(const std::string& id);
    // Why Retry cannot work for a folder's row (empty when it can); none when `id` is no folder's.
    std::optional<std::string> retry_blocker(const std::string& id) const;
    // Forgets a folder whose row was cleared.
    void forget(const std::string& id) { folders_.erase(id); }

  private:
    void _take_offer(const std::string& folder_id, const nlohmann::json& offer);
    void _take_file_event(const std::string& folder_id, const std::string& type,
                          const nlohmann::json& payload);
    void _show_row(const std::string& folder_id);

    PanelHost& host_;
    TransfersPanel& panel_;
    std::map<std::string, FolderRecord> folders_;  // by folder ID, one row each
};

}  // namespace velorin
