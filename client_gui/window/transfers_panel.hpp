// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include <QFrame>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "client_gui/logic/transfer_record.hpp"
#include "client_gui/window/transfer_folders.hpp"

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace velorin {

class PanelHost;

// The transfers table with Cancel, Retry, Show File and Clear Done above it: one row per file,
// and one per folder for all of its files. Rows are made and changed from the session's events;
// new rows go to the top.
class TransfersPanel : public QFrame {
    Q_OBJECT

  public:
    TransfersPanel(PanelHost& host, QWidget* parent);

    // ---- Records, by transfer ID (a folder's row by its folder ID) ----
    const std::unordered_map<std::string, TransferRecord>& records() const { return records_; }
    const TransferRecord* record(const std::string& transfer_id) const;
    // Creates or updates the record and its row; an empty ID changes nothing.
    void upsert(const std::string& transfer_id, const TransferUpdate& update);
    // Offers are kept by file ID, for Retry.
    void keep_offer(const nlohmann::json& offer);
    bool has_offer(const std::string& file_id) const { return offers_.count(file_id) != 0; }
    const nlohmann::json* offer(const std::string& file_id) const;
    // Starts the download of an offer into the download folder; false (row failed, line written)
    // when the folder field names none.
    bool download_offer(const nlohmann::json& offer);
    // The tooltip of every cell of a row (a folder's lists its files under way).
    void set_row_tooltip(const std::string& transfer_id, const QString& tooltip);

    // ---- The session's events ----
    // True when the event belongs to a folder and was handled.
    bool take_folder_event(const std::string& type, const nlohmann::json& payload) {
        return folders_.take_event(type, payload);
    }
    void take_file_offer(const nlohmann::json& payload);
    void take_progress(const nlohmann::json& payload, const std::string& text);
    void take_received(const nlohmann::json& payload, const std::string& text);
    void take_cancelled(const nlohmann::json& payload, const std::string& text);
    // The "error" event's mark on its transfer's row, if it names one.
    void mark_failed(const nlohmann::json& payload);
    // Takes a transfer's "log" line into its row (status and tooltip); false when the line has no
    // row or also belongs in the chat log.
    bool take_log_line(const nlohmann::json& payload, const std::string& text);

    // Redraws the running rows, so that one whose progress has stalled shows it.
    void refresh_stalled_rows();
    // Test seam: the monotonic clock (seconds) that decides when a row has stalled.
    void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

    // In a low window the table shows two rows instead of four, leaving the chat log the room.
    void set_low(bool low);

    // Makes the panel, its box and its table take drags through `filter`.
    void take_drops(QObject* filter);

  private:
    // Fills the row of a record (made at the top when it has none).
    void _render_row(const std::string& transfer_id, const TransferRecord& record);
    std::string _selected_id() const;
    void _open_from_event(QTreeWidgetItem* item);
    void _open_selected();
    void _cancel_selected();
    void _retry_selected();
    // Why Retry cannot work for the row (empty when it can), and the button that shows it.
    std::string _retry_blocker(const std::string& id) const;
    void _update_retry_button();
    void _clear_finished();
    // A sender that left sends the file again when it is back, under a new file ID: the row of
    // the download it ended (same content, "Peer left") carries on as the new offer's row.
    void _carry_on_left_row(const std::string& file_id, const nlohmann::json& offer);
    void _show_in_file_manager(const std::string& path);

    PanelHost& host_;
    QPushButton* cancel_button_ = nullptr;
    QPushButton* retry_button_ = nullptr;
    QPushButton* show_file_button_ = nullptr;
    QPushButton* clear_done_button_ = nullptr;
    QFrame* box_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    std::unordered_map<std::string, TransferRecord> records_;
    std::unordered_map<std::string, nlohmann::json> offers_;
    std::unordered_map<std::string, QTreeWidgetItem*> rows_;
    TransferFolders folders_{host_, *this};
    std::function<double()> clock_;
    QTimer stall_timer_;
};

}  // namespace velorin
