// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include <QWidget>

class QCheckBox;
class QFrame;
class QGridLayout;
class QLineEdit;
class QPushButton;

namespace velorin {

class PanelHost;

// The connection settings at the top of the sidebar: the advanced settings (relay URL, API
// service URL, legacy relay key, and how the program runs in the background) behind their
// toggle, and the person's name.
class SettingsPanel : public QWidget {
    Q_OBJECT

  public:
    SettingsPanel(PanelHost& host, QWidget* parent);

    // The values of the settings file at start, each shown from its beginning.
    void show_start_values(const std::string& relay_url, const std::string& api_url,
                           const std::string& display_name, bool keep_in_tray, bool allow_direct);

    // The fields as typed (untrimmed).
    std::string relay_url() const;
    std::string api_url() const;
    std::string relay_key() const;
    std::string display_name() const;
    void set_relay_url(const std::string& url);
    void set_api_url(const std::string& url);

    // "Keep running in the tray when the window is closed".
    bool keep_in_tray() const;
    // "Allow direct connections": read when a session starts.
    bool allow_direct() const;
    // Without a system tray the window cannot be hidden into one, so the setting is greyed out
    // and says why.
    void set_tray_available(bool available);

    // Shows the advanced settings (without saving, unlike the toggle) and puts the keyboard in
    // the relay URL field: the first thing a person must do when no relay is set up.
    void show_relay_setup();

  signals:
    void keep_in_tray_toggled();

  private:
    void _toggle_advanced();
    void _sync_advanced_visibility();
    // "Start at login": writes or removes the login entry; a failure is told and the box goes back.
    void _set_start_at_login(bool enabled);

    PanelHost& host_;
    QPushButton* advanced_button_ = nullptr;
    QFrame* advanced_frame_ = nullptr;
    QLineEdit* relay_url_entry_ = nullptr;
    QLineEdit* api_url_entry_ = nullptr;
    QLineEdit* relay_key_entry_ = nullptr;
    // The background settings; further switches of the advanced settings go below them.
    QGridLayout* switches_ = nullptr;
    QCheckBox* keep_in_tray_check_ = nullptr;
    QCheckBox* start_at_login_check_ = nullptr;
    QCheckBox* allow_direct_check_ = nullptr;
    QLineEdit* display_name_entry_ = nullptr;
    bool advanced_shown_ = false;
};

}  // namespace velorin
