// SPDX-License-Identifier: Apache-2.0
#include "client_gui/window/settings_panel.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>

#include "client_gui/window/look.hpp"
#include "client_gui/window/palette.hpp"
#include "client_gui/window/panel_host.hpp"

namespace velorin {

using namespace detail;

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
    relay_url_entry_ =
        labelled_field(advanced_frame_, advanced_grid, QStringLiteral("Relay URL"), 0);
    relay_url_entry_->setObjectName(QStringLiteral("relayUrlEntry"));
    api_url_entry_ =
        labelled_field(advanced_frame_, advanced_grid, QStringLiteral("API service URL"), 2);
    api_url_entry_->setObjectName(QStringLiteral("apiUrlEntry"));
    relay_key_entry_ = labelled_field(advanced_frame_, advanced_grid,
                                      QStringLiteral("Relay key (legacy)"), 4, true);
    relay_key_entry_->setObjectName(QStringLiteral("relayKeyEntry"));
    grid->addLayout(padded(advanced_frame_, 0, 8, 0, 0), 1, 0);
    _sync_advanced_visibility();

    // The name field: label and entry, two grid rows.
    display_name_entry_ = labelled_field(this, grid, QStringLiteral("Your name"), 2);
    display_name_entry_->setObjectName(QStringLiteral("displayNameEntry"));

    connect(advanced_button_, &QPushButton::clicked, this,
            [this] { host_.run_command([this] { _toggle_advanced(); }); });
}

void SettingsPanel::show_start_values(const std::string& relay_url, const std::string& api_url,
                                      const std::string& display_name) {
    relay_url_entry_->setText(QString::fromStdString(relay_url));
    api_url_entry_->setText(QString::fromStdString(api_url));
    display_name_entry_->setText(QString::fromStdString(display_name));
    for (QLineEdit* entry : {relay_url_entry_, api_url_entry_, display_name_entry_}) {
        entry->setCursorPosition(0);
    }
}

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

void SettingsPanel::set_relay_url(const std::string& url) {
    relay_url_entry_->setText(QString::fromStdString(url));
}

void SettingsPanel::set_api_url(const std::string& url) {
    api_url_entry_->setText(QString::fromStdString(url));
}

void SettingsPanel::_toggle_advanced() {
    advanced_shown_ = !advanced_shown_;
    _sync_advanced_visibility();
    host_.remember_settings();
}

void SettingsPanel::_sync_advanced_visibility() {
    advanced_frame_->setVisible(advanced_shown_);
    advanced_button_->setText(advanced_shown_ ? QStringLiteral("Hide advanced settings")
                                              : QStringLiteral("Advanced settings"));
}

}  // namespace velorin
