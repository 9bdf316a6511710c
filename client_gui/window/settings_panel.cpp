// SPDX-License-Identifier: Apache-2.0
#include "client_gui/window/settings_panel.hpp"

#include <exception>

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include "client_gui/system/autostart.hpp"
#include "client_gui/system/process_info.hpp"
#include "client_gui/window/keyboard.hpp"
#include "client_gui/window/look.hpp"
#include "client_gui/window/palette.hpp"
#include "client_gui/window/panel_host.hpp"

namespace velorin {

using namespace detail;

namespace {

// A check box of the advanced settings in the next row of `grid`; `shown` is its text as laid out,
// `name` what a screen reader says.
QCheckBox* _switch(QWidget* parent, QGridLayout* grid, const char* object_name, const QString& name,
                   const QString& shown) {
    // Builds the box without connecting it, so the caller can set its first state before any
    // handler listens.
    auto* check = new CheckBox(shown, parent);
    check->setObjectName(QString::fromLatin1(object_name));
    check->setAccessibleName(name);
    style_check_box(check);
    // The number of items serves as the next row: 0, 1 and 2 for the three switches. This holds
    // only while `grid` contains nothing but switches, one to a row. Aligned left, the box does
    // not stretch across the sidebar.
    grid->addLayout(padded(check, 0, 6, 0, 0, Qt::AlignLeft), grid->count(), 0);
    return check;
}

}  // namespace

// The outer grid has the advanced button in row 0, the frame it opens in row 1 and the name field
// in rows 2 and 3. `host_` is kept as a reference, so the host must outlive the panel. The
// handlers of the tray and direct connection boxes are not connected here but in
// show_start_values.
SettingsPanel::SettingsPanel(PanelHost& host, QWidget* parent) : QWidget(parent), host_(host) {
    setObjectName(QStringLiteral("settingsPanel"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);

    advanced_button_ = flat_button(this, QStringLiteral("Advanced settings"), PANEL_ALT);
    advanced_button_->setObjectName(QStringLiteral("advancedButton"));
    grid->addLayout(padded(advanced_button_, 0, 8, 0, 0), 0, 0);
    advanced_frame_ = painted_frame(this, "advancedFrame", SIDEBAR);
    auto* advanced_grid = new QGridLayout(advanced_frame_);
    advanced_grid->setContentsMargins(0, 0, 0, 0);
    advanced_grid->setSpacing(0);
    advanced_grid->setColumnStretch(0, 1);
    // Each field takes two rows of the inner grid, hence 0, 2 and 4 for the three fields and 6 for
    // the switches.
    relay_url_entry_ =
        labelled_field(advanced_frame_, advanced_grid, QStringLiteral("Relay URL"), 0);
    relay_url_entry_->setObjectName(QStringLiteral("relayUrlEntry"));
    api_url_entry_ =
        labelled_field(advanced_frame_, advanced_grid, QStringLiteral("API service URL"), 2);
    api_url_entry_->setObjectName(QStringLiteral("apiUrlEntry"));
    relay_key_entry_ = labelled_field(advanced_frame_, advanced_grid,
                                      QStringLiteral("Relay key (legacy)"), 4, true);
    relay_key_entry_->setObjectName(QStringLiteral("relayKeyEntry"));
    // A grid of their own, so that the row count in _switch starts at 0.
    switches_ = new QGridLayout;
    switches_->setSpacing(0);
    switches_->setContentsMargins(0, 4, 0, 0);
    // The sidebar is narrow: the longer text takes two lines.
    keep_in_tray_check_ =
        _switch(advanced_frame_, switches_, "keepInTrayCheck",
                QStringLiteral("Keep running in the tray when the window is closed"),
                QStringLiteral("Keep running in the tray\nwhen the window is closed"));
    start_at_login_check_ =
        _switch(advanced_frame_, switches_, "startAtLoginCheck", QStringLiteral("Start at login"),
                QStringLiteral("Start at login"));
    start_at_login_check_->setToolTip(
        QStringLiteral("Starts Velorin Transfer hidden in the tray when you log in."));
    // Asked of the system rather than passed to show_start_values. It comes before the connection
    // to toggled below, so showing the state does not set it again.
    start_at_login_check_->setChecked(starts_at_login());
    allow_direct_check_ = _switch(advanced_frame_, switches_, "allowDirectCheck",
                                  QStringLiteral("Allow direct connections"),
                                  QStringLiteral("Allow direct connections"));
    allow_direct_check_->setToolTip(QStringLiteral(
        "Files go straight to a peer that this computer can reach (on the same network, say),\n"
        "encrypted as through the relay. The peer learns this computer's local addresses.\n"
        "Takes effect at the next connection."));
    advanced_grid->addLayout(switches_, 6, 0);
    grid->addLayout(padded(advanced_frame_, 0, 8, 0, 0), 1, 0);
    // Needs both the button and the frame, so it runs once they exist.
    _sync_advanced_visibility();

    // The name field: label and entry, two grid rows.
    display_name_entry_ = labelled_field(this, grid, QStringLiteral("Your name"), 2);
    display_name_entry_->setObjectName(QStringLiteral("displayNameEntry"));

    connect(advanced_button_, &QPushButton::clicked, this,
            [this] { host_.run_command([this] { _toggle_advanced(); }); });
    // The inner lambda refers to `enabled` by reference and so relies on run_command running it
    // before returning.
    connect(start_at_login_check_, &QCheckBox::toggled, this,
            [this](bool enabled) { host_.run_command([&] { _set_start_at_login(enabled); }); });
}

// Call it once, after construction: it also connects two of the boxes, and a second call would
// make each toggle save twice. The relay key is not among the values filled in.
void SettingsPanel::show_start_values(const std::string& relay_url, const std::string& api_url,
                                      const std::string& display_name, bool keep_in_tray,
                                      bool allow_direct) {
    relay_url_entry_->setText(QString::fromStdString(relay_url));
    api_url_entry_->setText(QString::fromStdString(api_url));
    display_name_entry_->setText(QString::fromStdString(display_name));
    // setText leaves the cursor at the end; moved to the start, a long URL shows its beginning.
    for (QLineEdit* entry : {relay_url_entry_, api_url_entry_, display_name_entry_}) {
        entry->setCursorPosition(0);
    }
    // Ticked before the connection is made, so that showing the saved value does not save the
    // settings again. The same order is used for the direct connection box.
    keep_in_tray_check_->setChecked(keep_in_tray);
    connect(keep_in_tray_check_, &QCheckBox::toggled, this, [this] {
        host_.run_command([this] { host_.remember_settings(); });
        // Sent after the save has been tried. run_command shows a failure instead of passing it
        // on, so the signal follows even when the file could not be written.
        emit keep_in_tray_toggled();
    });
    allow_direct_check_->setChecked(allow_direct);
    connect(allow_direct_check_, &QCheckBox::toggled, this,
            [this] { host_.run_command([this] { host_.remember_settings(); }); });
}

bool SettingsPanel::allow_direct() const {
    return allow_direct_check_->isChecked();
}

// Returns the tick alone. It can be true while the box is disabled for want of a tray.
bool SettingsPanel::keep_in_tray() const {
    return keep_in_tray_check_->isChecked();
}

// Changes only whether the box can be used, not its tick, so the person's choice is kept in the
// record when settings are saved on a desktop without a tray.
void SettingsPanel::set_tray_available(bool available) {
    keep_in_tray_check_->setEnabled(available);
    keep_in_tray_check_->setToolTip(available ? QString()
                                              : QStringLiteral("This desktop has no system tray."));
}

// Always opens the advanced settings, where _toggle_advanced would close them if open, and does
// not save that. The frame is shown before the focus moves, as a hidden entry cannot take it right
// away. With the URL selected, typing replaces it.
void SettingsPanel::show_relay_setup() {
    advanced_shown_ = true;
    _sync_advanced_visibility();
    relay_url_entry_->setFocus(Qt::OtherFocusReason);
    relay_url_entry_->selectAll();
}

// A failure is handled here and becomes a line in the chat log, not the error box of run_command.
void SettingsPanel::_set_start_at_login(bool enabled) {
    try {
        set_start_at_login(enabled, current_executable_path());
    } catch (const std::exception& error) {
        // Putting the tick back would emit toggled and run this method again with the opposite
        // value: after a failed `true`, it would be called with `false`. The blocker prevents that
        // until the end of this block.
        const QSignalBlocker quiet(start_at_login_check_);
        start_at_login_check_->setChecked(!enabled);
        host_.write_line(error.what(), "error");
    }
}

// The text exactly as typed, in UTF-8, with no trimming or check; the same goes for the three
// getters below.
std::string SettingsPanel::relay_url() const {
    return relay_url_entry_->text().toStdString();
}

std::string SettingsPanel::api_url() const {
    return api_url_entry_->text().toStdString();
}

std::string SettingsPanel::relay_key() const {
    return relay_key_entry_->text().toStdString();
}

std::string SettingsPanel::display_name() const {
    return display_name_entry_->text().toStdString();
}

// Fills the entry only. The settings record changes when remember_settings is next called.
void SettingsPanel::set_relay_url(const std::string& url) {
    relay_url_entry_->setText(QString::fromStdString(url));
}

void SettingsPanel::set_api_url(const std::string& url) {
    api_url_entry_->setText(QString::fromStdString(url));
}

void SettingsPanel::_toggle_advanced() {
    advanced_shown_ = !advanced_shown_;
    _sync_advanced_visibility();
    // Comes last: if saving throws, the frame has already opened or closed and run_command reports
    // the failure.
    host_.remember_settings();
}

// Derives the frame's visibility and the button's text from `advanced_shown_`. Call it after each
// change of that flag, or the two no longer agree with it.
void SettingsPanel::_sync_advanced_visibility() {
    advanced_frame_->setVisible(advanced_shown_);
    advanced_button_->setText(advanced_shown_ ? QStringLiteral("Hide advanced settings")
                                              : QStringLiteral("Advanced settings"));
}

}  // namespace velorin
