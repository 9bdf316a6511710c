// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include <QWidget>

class QFrame;
class QLineEdit;
class QPushButton;

namespace velorin {

class PanelHost;

// The connection settings at the top of the sidebar: the advanced settings (relay URL, API
// service URL, legacy relay key) behind their toggle, and the person's name.
class SettingsPanel : public QWidget {
    Q_OBJECT

  public:
    SettingsPanel(PanelHost& host, QWidget* parent);

    // The values of the settings file at start, each shown from its beginning.
    void show_start_values(const std::string& relay_url, const std::string& api_url,
                           const std::string& display_name);

    // The fields as typed (untrimmed).
    std::string relay_url() const;
    std::string api_url() const;
    std::string relay_key() const;
    std::string display_name() const;
    void set_relay_url(const std::string& url);
    void set_api_url(const std::string& url);

  private:
    void _toggle_advanced();
    void _sync_advanced_visibility();

    PanelHost& host_;
    QPushButton* advanced_button_ = nullptr;
    QFrame* advanced_frame_ = nullptr;
    QLineEdit* relay_url_entry_ = nullptr;
    QLineEdit* api_url_entry_ = nullptr;
    QLineEdit* relay_key_entry_ = nullptr;
    QLineEdit* display_name_entry_ = nullptr;
    bool advanced_shown_ = false;
};

}  // namespace velorin
