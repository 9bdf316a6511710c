// SPDX-License-Identifier: Apache-2.0
#include "client_gui/window/transfers_panel.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <QBoxLayout>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>

#include "client_gui/logic/download_folder.hpp"
#include "client_gui/logic/formatting.hpp"
#include "client_gui/logic/retry_rules.hpp"
#include "client_gui/logic/transfer_activity.hpp"
#include "client_gui/logic/transfer_status.hpp"
#include "client_gui/system/user_folders.hpp"
#include "client_gui/window/keyboard.hpp"
#include "client_gui/window/look.hpp"
#include "client_gui/window/palette.hpp"
#include "client_gui/window/panel_host.hpp"
#include "client_gui/window/transfer_progress_delegate.hpp"
#include "velorin/common/errors.hpp"
#include "velorin/common/lenient_json.hpp"
#include "velorin/session/session.hpp"

namespace velorin {

using namespace detail;

namespace {

// Keeps the transfers table in step with the session's events and the person's commands. Events
// become a TransferUpdate that upsert merges into the record of that transfer before redrawing its
// row; members left out of an update stand for "no news". Records, table rows and original offers
// are held in separate maps under the same transfer ID, so a change of ID or a removal must touch
// them together. Folder rows go through the same upsert, but TransferFolders decides what they say
// and how Cancel and Retry act on them. A timer redraws running rows, whose text can change
// without an event.
constexpr int PROGRESS_COLUMN = 3;

// An unknown value becomes JSON null, so the formatters can tell it from a real 0.
nlohmann::json _number_or_null(const std::optional<std::int64_t>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json();
}

// A payload member for the record update: absent when the payload lacks it.
std::optional<nlohmann::json> _given(const nlohmann::json& payload, std::string_view key) {
    // A member that is present but null is passed on as null; just a missing one gives none.
    const nlohmann::json* value = json_member(payload, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    return *value;
}

// Keeps three answers apart: missing, false and true. A payload that says nothing about a flag
// then does not overwrite what the record already knows.
std::optional<bool> _given_flag(const nlohmann::json& payload, std::string_view key) {
    const nlohmann::json* value = json_member(payload, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    return !is_empty_like(value);
}

}  // namespace

// The clock is stored as a function and used both to stamp progress and to judge how old it is, so
// the two times can be compared.
TransfersPanel::TransfersPanel(PanelHost& host, QWidget* parent)
    : QFrame(parent), host_(host), clock_(monotonic_now) {
    paint_frame(this, "transfersPanel", BG);
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(18, 0, 18, 0);
    layout->setSpacing(0);
    layout->setColumnStretch(0, 1);

    auto* header = new QHBoxLayout;
    header->setSpacing(0);
    header->setContentsMargins(0, 0, 0, 6);
    header->addWidget(plain_label(this, QStringLiteral("Transfers"), BG, TEXT, ui_font(10, true)),
                      1);
    cancel_button_ = flat_button(this, QStringLiteral("Cancel"), PANEL_ALT, nullptr, 8);
    cancel_button_->setObjectName(QStringLiteral("cancelTransferButton"));
    retry_button_ = flat_button(this, QStringLiteral("Retry"), PANEL_ALT, nullptr, 7);
    retry_button_->setObjectName(QStringLiteral("retryTransferButton"));
    show_file_button_ = flat_button(this, QStringLiteral("Show File"), PANEL_ALT, nullptr, 9);
    show_file_button_->setObjectName(QStringLiteral("showFileButton"));
    clear_done_button_ = flat_button(this, QStringLiteral("Clear Done"), PANEL_ALT, nullptr, 10);
    clear_done_button_->setObjectName(QStringLiteral("clearDoneButton"));
    cancel_button_->setAccessibleName(QStringLiteral("Cancel transfer"));
    retry_button_->setAccessibleName(QStringLiteral("Retry transfer"));
    show_file_button_->setAccessibleName(QStringLiteral("Show file"));
    clear_done_button_->setAccessibleName(QStringLiteral("Clear finished transfers"));
    for (QPushButton* button :
         {cancel_button_, retry_button_, show_file_button_, clear_done_button_}) {
        header->addSpacing(8);
        header->addWidget(button);
    }
    layout->addLayout(header, 0, 0);

    box_ = painted_frame(this, "transferBox", PANEL, BORDER);
    auto* box_layout = new QGridLayout(box_);
    box_layout->setContentsMargins(1, 1, 1, 1);
    box_layout->setColumnStretch(0, 1);
    tree_ = flat_table(box_,
                       {QStringLiteral("File"), QStringLiteral("Direction"),
                        QStringLiteral("Status"), QStringLiteral("Progress"),
                        QStringLiteral("Size"), QStringLiteral("Speed"), QStringLiteral("ETA")},
                       4);
    tree_->setObjectName(QStringLiteral("transferTree"));
    tree_->setAccessibleName(QStringLiteral("Transfers"));
    QHeaderView* columns = tree_->header();
    columns->setMinimumSectionSize(60);
    // Status is wider than the table of the layout asks: it also says what a stalled transfer waits
    // for, and "Canceled by peer".
    const int widths[] = {220, 75, 160, 70, 80, 95, 65};
    // The count matches the seven headings above. Column 0 stretches, so its 220 is a starting
    // width that gives way to the table's; the others keep theirs until the person drags them.
    for (int column = 0; column < 7; ++column) {
        columns->resizeSection(column, widths[column]);
        columns->setSectionResizeMode(
            column, column == 0 ? QHeaderView::Stretch : QHeaderView::Interactive);
    }
    box_layout->addWidget(tree_, 0, 0);
    layout->addWidget(box_, 1, 0);
    style_table(tree_);
    set_focus_ring_target(tree_, box_);

    // Just this column gets the bar. The delegate reads the percent that _render_row stores in the
    // cell under PERCENT_ROLE.
    tree_->setItemDelegateForColumn(PROGRESS_COLUMN, new TransferProgressDelegate(tree_));
    connect(tree_, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item) { host_.run_command([&] { _open_from_event(item); }); });
    // Wires a button to a member function through the host's run_command, as the double click and
    // the Return key are wired.
    const auto command = [this](QPushButton* button, void (TransfersPanel::*method)()) {
        connect(button, &QPushButton::clicked, this,
                [this, method] { host_.run_command([this, method] { (this->*method)(); }); });
    };
    command(cancel_button_, &TransfersPanel::_cancel_selected);
    command(retry_button_, &TransfersPanel::_retry_selected);
    command(show_file_button_, &TransfersPanel::_open_selected);
    command(clear_done_button_, &TransfersPanel::_clear_finished);
    on_return_in(tree_, [this] { host_.run_command([this] { _open_selected(); }); });
    connect(tree_, &QTreeWidget::itemSelectionChanged, this, [this] { _update_retry_button(); });
    // Called once by hand because no selection signal has come yet; it gives the button its first
    // state and tooltip.
    _update_retry_button();
    // Stalled rows change without any event, so they are looked at once a second.
    connect(&stall_timer_, &QTimer::timeout, this, [this] { refresh_stalled_rows(); });
    stall_timer_.start(1000);
}

// Looks up without adding: records_[id] would leave an empty record behind for an unknown ID. The
// pointer holds until that record is cleared or moved to another ID.
const TransferRecord* TransfersPanel::record(const std::string& transfer_id) const {
    const auto found = records_.find(transfer_id);
    return found == records_.end() ? nullptr : &found->second;
}

// An offer without a file ID could not be found again and is not kept. A second offer with the
// same ID replaces the first.
void TransfersPanel::keep_offer(const nlohmann::json& offer) {
    const std::string file_id = member_text(offer, "file_id");
    if (!file_id.empty()) {
        offers_[file_id] = offer;
    }
}

const nlohmann::json* TransfersPanel::offer(const std::string& file_id) const {
    const auto found = offers_.find(file_id);
    return found == offers_.end() ? nullptr : &found->second;
}

// The row must exist already, so call upsert first. The next redraw of the row writes the record's
// own tooltip over this one.
void TransfersPanel::set_row_tooltip(const std::string& transfer_id, const QString& tooltip) {
    QTreeWidgetItem* row = rows_[transfer_id];
    for (int column = 0; column < tree_->columnCount(); ++column) {
        row->setToolTip(column, tooltip);
    }
}

void TransfersPanel::set_low(bool low) {
    set_table_rows(tree_, low ? 2 : 4);
}

void TransfersPanel::take_drops(QObject* filter) {
    // The table and its box cover most of the panel, so the filter is set on them as well as on
    // the panel itself.
    for (QWidget* target :
         {static_cast<QWidget*>(this), static_cast<QWidget*>(box_), static_cast<QWidget*>(tree_)}) {
        take_drops_through(target, filter);
    }
}

void TransfersPanel::take_progress(const nlohmann::json& payload, const std::string& text) {
    const std::string direction = transfer_direction(payload);
    const nlohmann::json* percent_member = json_member(payload, "percent");
    const std::int64_t percent = percent_member != nullptr ? safe_int(*percent_member, 0) : 0;
    const std::string filename = member_text(payload, "filename");
    TransferUpdate update;
    update.filename = filename;
    update.direction = direction;
    update.status = transfer_status(member_text(payload, "text"), filename, direction, percent);
    update.percent = percent;
    // Figures missing from the payload stay out of the update, rather than being sent as 0.
    update.size = _given(payload, "size");
    update.bytes_done = _given(payload, "bytes_done");
    update.rate_bps = _given(payload, "rate_bps");
    update.eta_seconds = _given(payload, "eta_seconds");
    // The moment of the last progress, from which _render_row later judges whether the transfer
    // has stalled.
    update.progressed_at = clock_();
    upsert(member_text(payload, "id"), update);
    host_.show_progress(QString::fromStdString(text));
}

void TransfersPanel::take_received(const nlohmann::json& payload, const std::string& text) {
    host_.clear_progress();
    TransferUpdate update;
    update.filename = member_text(payload, "filename");
    update.direction = "Receive";
    update.status = "Received";
    update.percent = 100;
    update.size = _given(payload, "size");
    // The saved path is what Show File opens later.
    update.path = member_text(payload, "path");
    upsert(member_text(payload, "id"), update);
    host_.write_file_line(host_.peer_name(), text);
}

void TransfersPanel::take_cancelled(const nlohmann::json& payload, const std::string& text) {
    host_.clear_progress();
    TransferUpdate update;
    update.filename = member_text(payload, "filename");
    update.direction = transfer_direction(payload);
    const std::optional<bool> by_peer = _given_flag(payload, "by_peer");
    // A decline arrives as a log line before this event and was noted in the record by
    // take_log_line. It is read here so that the sender's row does not claim a cancel of its own.
    const auto known = records_.find(member_text(payload, "id"));
    const bool declined = known != records_.end() && known->second.declined_by_peer;
    update.status = by_peer.value_or(false) ? "Canceled by peer"
                    : declined              ? "Declined by peer"
                                            : "Canceled";
    // Overrides the choices above. The exact text matters: _carry_on_left_row looks for "Peer
    // left" when the file is offered again.
    if (_given_flag(payload, "peer_left").value_or(false)) {
        update.status = "Peer left";
    }
    // chunks_gone is set just when the payload says whether a retry is possible; without that
    // member the record keeps what it had.
    if (const std::optional<bool> retryable = _given_flag(payload, "retryable")) {
        update.chunks_gone = !*retryable;
    }
    update.size = _given(payload, "size");
    // Clears the last speed and remaining time, which would otherwise stay with the ended
    // transfer.
    update.rate_bps = 0;
    update.eta_seconds = 0;
    upsert(member_text(payload, "id"), update);
    host_.write_line(text);
}

// The common way for an update to reach the table: the first update for an ID creates the record
// and its row, later ones change them. An empty ID is ignored, since it could not be told from
// "nothing selected".
void TransfersPanel::upsert(const std::string& transfer_id, const TransferUpdate& update) {
    if (transfer_id.empty()) {
        return;
    }
    TransferRecord& record = records_[transfer_id];
    apply_transfer_update(record, update);
    _render_row(transfer_id, record);
    // Retry depends on the status, so its state is worked out again when the selected row changes;
    // other rows do not affect the button.
    if (transfer_id == _selected_id()) {
        _update_retry_button();
    }
}

void TransfersPanel::_render_row(const std::string& transfer_id, const TransferRecord& record) {
    // The status shown may differ from the one stored: it is worked out from the stored status,
    // what the transfer waits for and the time since its last progress. The record itself is not
    // changed by this.
    const RowActivity activity =
        row_activity(record.status, record.waiting_for, record.last_progress_at, clock_());
    const auto shown = [&](const std::optional<std::int64_t>& value) {
        // When the activity says that no rate applies, speed and ETA are passed as null instead of
        // their last figures.
        return activity.shows_rate ? _number_or_null(value) : nlohmann::json();
    };
    const QStringList cells = {
        QString::fromStdString(record.filename.empty() ? "File" : record.filename),
        QString::fromStdString(record.direction),
        QString::fromStdString(activity.status_text),
        QString::fromStdString(format_percent(_number_or_null(record.percent))),
        QString::fromStdString(format_bytes(static_cast<double>(record.size.value_or(0)))),
        QString::fromStdString(format_speed(shown(record.rate_bps))),
        QString::fromStdString(format_eta(shown(record.eta_seconds))),
    };
    // A reference to the map's own entry, so assigning the new item below also stores it. A
    // missing entry starts as null, which is how a first drawing is recognised.
    QTreeWidgetItem*& row = rows_[transfer_id];
    if (row == nullptr) {
        row = new QTreeWidgetItem;
        // The ID stored in column 0 is what leads from a selected row back to its record.
        row->setData(0, Qt::UserRole, QString::fromStdString(transfer_id));
        // Inserted at the top, so the newest transfer comes first.
        tree_->insertTopLevelItem(0, row);
    }
    // A row that ended for good says why nothing more can be done with it, above its notes.
    std::string tooltip = ended_row_reason(record);
    // Then the path its chunks take (each switch is among the notes).
    if (!record.route.empty()) {
        tooltip += (tooltip.empty() ? "" : "\n") + std::string("Path: ") + record.route;
    }
    // The line break is added just between two parts that both exist. With no reason, the route
    // "relay" and some notes, the tooltip reads "Path: relay" and then the notes on the next line.
    if (!tooltip.empty() && !record.notes.empty()) {
        tooltip += "\n";
    }
    const QString notes = QString::fromStdString(tooltip + record.notes.text());
    for (int column = 0; column < cells.size(); ++column) {
        row->setText(column, cells[column]);
        row->setToolTip(column, notes);
    }
    // An unknown percent is stored as an invalid value, for which the delegate draws no bar.
    row->setData(PROGRESS_COLUMN, TransferProgressDelegate::PERCENT_ROLE,
                 record.percent ? QVariant(static_cast<int>(*record.percent)) : QVariant());
}

// Takes an offer from arrival to answer: it is kept, shown as "Offered", and then downloaded or
// declined. An offer that is missing or no object is treated as an empty one.
void TransfersPanel::take_file_offer(const nlohmann::json& payload) {
    const nlohmann::json* offer_member = json_member(payload, "offer");
    const nlohmann::json offer = offer_member != nullptr && offer_member->is_object()
                                     ? *offer_member
                                     : nlohmann::json::object();
    const std::string file_id = member_text(offer, "file_id");
    // Must come before upsert makes a record for this file ID, because an ID that is already known
    // is not carried on.
    _carry_on_left_row(file_id, offer);
    keep_offer(offer);
    const std::string peer_name = host_.peer_name();
    const std::string filename = member_text_or(offer, "filename", "file");
    host_.ask_attention(offer_attention(peer_name, filename));
    const nlohmann::json* size_member = json_member(offer, "size");
    std::int64_t size = 0;
    // A missing or null size counts as 0, while one that is present but no number stops the offer
    // with an error before the question is asked.
    if (size_member != nullptr && !size_member->is_null()) {
        const std::optional<std::int64_t> converted = optional_int(size_member);
        if (!converted) {
            throw std::runtime_error("The file offer for " + filename + " has no valid size.");
        }
        size = *converted;
    }
    const std::string size_text = format_bytes(static_cast<double>(size));

    TransferUpdate offered;
    offered.filename = filename;
    offered.direction = "Receive";
    offered.status = "Offered";
    offered.percent = 0;
    offered.size = size;
    // Drawn before the question, so the row is already in the table while the dialog is open.
    upsert(file_id, offered);
    host_.write_file_line(peer_name, "Offered " + filename + " (" + size_text + ")");

    // Without a running session, automatic download does not apply and the question is asked.
    // After a yes the session is checked again, because it may have ended while the dialog was
    // open.
    bool accept = host_.auto_download() && host_.shared().session();
    if (!accept) {
        // Modal: later events wait in the queue until the user answers.
        accept = host_.dialogs().ask_yes_no(window(), QStringLiteral("Incoming file"),
                                            QStringLiteral("Download %1 (%2)?")
                                                .arg(QString::fromStdString(filename),
                                                     QString::fromStdString(size_text))) &&
                 host_.shared().session();
    }
    TransferUpdate decided;
    if (accept) {
        // When this fails, the row already reads "Failed", so "Queued" must not be written over
        // it.
        if (download_offer(offer)) {
            decided.status = "Queued";
            upsert(file_id, decided);
        }
        return;
    }
    decided.status = "Declined";
    upsert(file_id, decided);
    // The row reads "Declined" even when no session is left to tell the peer.
    if (auto running = host_.shared().session()) {
        running->decline_file(offer);
    }
}

// Needs a running session, which the callers check beforehand, as it is used without a test below.
// True means that the download was handed to the session, not that it has finished.
bool TransfersPanel::download_offer(const nlohmann::json& offer) {
    std::filesystem::path folder;
    try {
        folder = download_folder(host_.download_folder_text());
    } catch (const InputError& refused) {
        // Not declined: the offer stays for Retry once the folder is fixed.
        TransferUpdate failed;
        failed.status = "Failed";
        upsert(member_text(offer, "file_id"), failed);
        host_.write_line(refused.what(), "error");
        return false;
    }
    // The session's events are queued, so the caller's "Queued" still comes first.
    host_.shared().session()->download_offer(offer, folder);
    return true;
}

// Adds a log line to the notes of its transfer. True means that the row is enough; false asks the
// caller to show the line elsewhere, because no row matches, the text is empty or a person should
// see it.
bool TransfersPanel::take_log_line(const nlohmann::json& payload, const std::string& text) {
    const auto record = records_.find(member_text(payload, "id"));
    if (record == records_.end() || text.empty()) {
        return false;
    }
    const QTime now = host_.time_of_day();
    record->second.notes.add(format_clock_time(now.hour(), now.minute()), text);
    // The member "path" holds a file's location in other events, so just the two route names are
    // accepted here. Other values leave the known route as it is.
    if (const std::string route = member_text(payload, "path");
        route == "direct" || route == "relay") {
        record->second.route = route;
    }
    // A line that names nothing to wait for leaves the earlier reason in place.
    if (std::string waiting = line_waits_for(text); !waiting.empty()) {
        record->second.waiting_for = std::move(waiting);
    }
    // The sender stops on a decline; its row must not read as a cancel of its own, nor, when
    // every chunk was already up, as sent.
    if (record->second.direction == "Send" && text.starts_with("Peer declined")) {
        record->second.declined_by_peer = true;
        // A row that already reads "Sent" is corrected at once. In other states the flag waits for
        // take_cancelled, which turns it into "Declined by peer".
        if (record->second.status == "Sent") {
            record->second.status = "Declined by peer";
        }
    }
    // The record was changed in place, without an update to merge, so the row is drawn directly
    // instead of through upsert.
    _render_row(record->first, record->second);
    return !transfer_line_needs_person(text);
}

void TransfersPanel::refresh_stalled_rows() {
    // Redrawing a row whose cells stay the same changes nothing on the screen.
    for (const auto& [id, record] : records_) {
        // A transfer that has not yet moved has no time to measure from, and a finished one no
        // longer stalls; both are skipped.
        if (record.last_progress_at && !is_finished_status(record.status)) {
            _render_row(id, record);
        }
    }
}

// Records what is known about a failed transfer. The percent is left out of the update, so no new
// progress is claimed, and resumable is passed on just when the payload has it.
void TransfersPanel::mark_failed(const nlohmann::json& payload) {
    const std::string id = member_text(payload, "id");
    if (id.empty()) {
        return;
    }
    TransferUpdate update;
    update.filename = member_text(payload, "filename");
    update.direction = transfer_direction(payload);
    update.status = "Failed";
    update.size = _given(payload, "size");
    update.bytes_done = _given(payload, "bytes_done");
    update.resumable = _given_flag(payload, "resumable");
    upsert(id, update);
}

// Empty when nothing is selected; with several rows selected, the first one of the list counts.
std::string TransfersPanel::_selected_id() const {
    const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
    if (selected.isEmpty()) {
        return {};
    }
    return selected.front()->data(0, Qt::UserRole).toString().toStdString();
}

void TransfersPanel::_open_from_event(QTreeWidgetItem* item) {
    if (item == nullptr) {
        return;
    }
    // _open_selected works from the selection, so the row that was double-clicked is made current
    // and selected first.
    tree_->setCurrentItem(item);
    item->setSelected(true);
    _open_selected();
}

void TransfersPanel::_open_selected() {
    const std::string id = _selected_id();
    if (id.empty()) {
        host_.dialogs().info(window(), QStringLiteral("Show file"),
                             QStringLiteral("Select a received transfer first."));
        return;
    }
    const TransferRecord& record = records_[id];
    std::error_code ignored;
    // The form of exists that takes an error code does not throw, so a path that cannot be
    // examined is treated like a missing file. An incoming transfer then opens the download
    // folder, while a sent one gets an explanation.
    if (!record.path.empty() && std::filesystem::exists(path_from_text(record.path), ignored)) {
        _show_in_file_manager(record.path);
    } else if (record.direction == "Receive") {
        host_.open_download_folder();
    } else {
        host_.dialogs().info(window(), QStringLiteral("Show file"),
                             QStringLiteral("That transfer does not have a local received file."));
    }
}

void TransfersPanel::_cancel_selected() {
    const std::string id = _selected_id();
    if (id.empty()) {
        host_.dialogs().info(window(), QStringLiteral("Cancel transfer"),
                             QStringLiteral("Select an active transfer first."));
        return;
    }
    if (is_finished_status(records_[id].status)) {
        host_.dialogs().info(window(), QStringLiteral("Cancel transfer"),
                             QStringLiteral("That transfer is already finished."));
        return;
    }
    // Sent for folder rows too: for an outgoing folder this call carries the folder's own ID,
    // while folders_.cancel below takes care of the files of an incoming one.
    if (auto running = host_.shared().session()) {
        running->cancel_transfer(id);
    }
    if (folders_.cancel(id)) {
        host_.show_progress(QStringLiteral("Canceling selected transfer."));
        return;
    }
    TransferUpdate update;
    // A state in between: the session's own event later settles the row through take_cancelled.
    // Speed and remaining time are cleared right away.
    update.status = "Canceling";
    update.rate_bps = 0;
    update.eta_seconds = 0;
    upsert(id, update);
    host_.show_progress(QStringLiteral("Canceling selected transfer."));
}

void TransfersPanel::_retry_selected() {
    const std::string id = _selected_id();
    const auto refuse = [this](const char* text) {
        host_.dialogs().info(window(), QStringLiteral("Retry transfer"), QString::fromUtf8(text));
    };
    if (id.empty()) {
        refuse("Select a received transfer first.");
        return;
    }
    // Folders come first, since their rows have no offer under their own ID. A true return also
    // covers a refusal that the person has already been shown.
    if (folders_.retry(id)) {
        return;
    }
    // The button is off where a retry cannot work; a state that changed since says so here.
    if (const std::string blocker = _retry_blocker(id); !blocker.empty()) {
        refuse(blocker.c_str());
        return;
    }
    // The check above is told whether an offer is kept under this ID; at() throws rather than
    // adding an empty offer. If the download folder is refused, the row keeps the "Failed" set
    // there and no retry is announced.
    if (!download_offer(offers_.at(id))) {
        return;
    }
    TransferUpdate update;
    update.status = "Queued";
    update.rate_bps = 0;
    update.eta_seconds = 0;
    upsert(id, update);
    host_.show_progress(QStringLiteral("Retrying selected transfer."));
}

// Gives the reason why Retry is blocked, or an empty text when it can go ahead. A folder's answer
// is final even when empty, so the rules for single files are not applied to its row.
std::string TransfersPanel::_retry_blocker(const std::string& id) const {
    if (std::optional<std::string> folder = folders_.retry_blocker(id)) {
        return *folder;
    }
    const auto found = records_.find(id);
    if (found == records_.end()) {
        return "Select a received transfer first.";
    }
    // The record does not know about offers or the session, so both facts are looked up here and
    // passed along.
    return retry_blocker(found->second,
                         {offers_.count(id) != 0, host_.shared().session() != nullptr});
}

void TransfersPanel::_update_retry_button() {
    const std::string id = _selected_id();
    // With nothing selected Retry stays on and asks for a row, as Cancel and Show File do.
    const std::string blocker = id.empty() ? std::string() : _retry_blocker(id);
    retry_button_->setEnabled(blocker.empty());
    retry_button_->setToolTip(
        blocker.empty() ? QStringLiteral("Fetch the selected incoming file again, resuming where "
                                         "it stopped.")
                        : QString::fromStdString(blocker));
}

// When the peer left during a download and offers the same file again under a new ID, the old row
// is continued instead of a second one being added. The file counts as the same when its SHA-256
// and its size both match.
void TransfersPanel::_carry_on_left_row(const std::string& file_id, const nlohmann::json& offer) {
    const std::string sha256 = member_text(offer, "sha256");
    // Without a hash there is nothing to recognise the file by, and a file ID that already has a
    // record needs no other row.
    if (file_id.empty() || sha256.empty() || records_.count(file_id) != 0) {
        return;
    }
    const auto same_size = [&](const nlohmann::json& earlier) {
        const nlohmann::json* size = json_member(earlier, "size");
        const nlohmann::json* offered = json_member(offer, "size");
        return size != nullptr && offered != nullptr && safe_int(*size, -1) == safe_int(*offered);
    };
    for (auto record = records_.begin(); record != records_.end(); ++record) {
        // The earlier hash and size come from the kept offer, so a row whose offer is gone cannot
        // be continued.
        const nlohmann::json* earlier = this->offer(record->first);
        if (record->second.status != "Peer left" || record->second.direction != "Receive" ||
            earlier == nullptr || member_text(*earlier, "sha256") != sha256 ||
            !same_size(*earlier)) {
            continue;
        }
        // The row goes on under the new file ID; the session resumes from what arrived.
        const std::string earlier_id = record->first;
        // The record is moved out before its entry is erased, and its ID was copied for the same
        // reason: both live in the entry.
        TransferRecord carried = std::move(record->second);
        records_.erase(record);
        records_[file_id] = std::move(carried);
        offers_.erase(earlier_id);
        if (const auto row = rows_.find(earlier_id); row != rows_.end()) {
            // The table item itself is reused with a new ID, so it keeps its place and its
            // selection, and later updates find it under the new ID.
            row->second->setData(0, Qt::UserRole, QString::fromStdString(file_id));
            rows_[file_id] = row->second;
            rows_.erase(earlier_id);
        }
        // Leaves after the first match; the loop could not go on, because its iterator was erased
        // above.
        return;
    }
}

void TransfersPanel::_clear_finished() {
    for (auto record = records_.begin(); record != records_.end();) {
        if (!is_finished_status(record->second.status)) {
            ++record;
            continue;
        }
        if (const auto row = rows_.find(record->first); row != rows_.end()) {
            // Deleting the item also takes it out of the tree. Its entry goes right after, so no
            // pointer to the deleted item is left in rows_.
            delete row->second;
            rows_.erase(row);
        }
        // The kept offer and the folder's state go with the row; left behind, they would belong to
        // a transfer that can no longer be selected.
        offers_.erase(record->first);
        folders_.forget(record->first);
        // erase returns the next record, which is why the loop has no step of its own.
        record = records_.erase(record);
    }
}

void TransfersPanel::_show_in_file_manager(const std::string& path) {
    std::error_code failed;
    // Resolves the path in two steps and falls back when one fails: the text as given if it cannot
    // be made absolute, the absolute path if it cannot be resolved further. The file manager
    // therefore still gets a path to try.
    const std::filesystem::path absolute = std::filesystem::absolute(path_from_text(path), failed);
    std::filesystem::path resolved =
        failed ? path_from_text(path) : std::filesystem::weakly_canonical(absolute, failed);
    if (failed) {
        resolved = absolute;
    }
    // The report may come after the panel is gone, so it holds a guarded pointer and a copy of the
    // path, and says nothing once the panel no longer exists.
    const auto cannot_show = [panel = QPointer<TransfersPanel>(this),
                              shown = path_text(resolved)](const std::string& why) {
        if (panel) {
            panel->host_.write_line("Could not show " + shown + " in the file manager: " + why,
                                    "error");
        }
    };
    // A failure can show in two ways: false at once, reported here with NO_OPENER as the reason,
    // or a call of cannot_show that brings its own reason.
    if (!host_.dialogs().reveal_file(QString::fromStdString(path_text(resolved)), cannot_show)) {
        cannot_show(NO_OPENER);
    }
}

}  // namespace velorin
