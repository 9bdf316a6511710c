// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QFrame>
#include <QString>

#include "client_gui/window/palette.hpp"

class QLabel;
class QPushButton;
class QScrollArea;

namespace velorin {

class ContactsPanel;
class DownloadsPanel;
class InvitePanel;
class PanelHost;
class SettingsPanel;

// The sidebar: the name of the program with the update button, the connection settings, the
// pairing invite, the saved contacts, the downloads, and the status line at the bottom.
class SidebarPanel : public QFrame {
    Q_OBJECT

  public:
    SidebarPanel(PanelHost& host, QWidget* parent);

    SettingsPanel& settings() const { return *settings_; }
    InvitePanel& invite() const { return *invite_; }
    ContactsPanel& contacts() const { return *contacts_; }
    DownloadsPanel& downloads() const { return *downloads_; }

    // The status line. A new text takes the base colour, so that good news after an error is
    // not shown in red.
    QString status() const;
    void set_status(const QString& text);
    // Its text colour ("#rrggbb"): the base colour (MUTED, GREEN while paired) or another one
    // until the next text.
    QString status_colour() const { return status_colour_; }
    void set_status_colour(const char* colour);
    void set_base_status_colour(const char* colour);

    // The update button: its text, whether it can be pressed, its background.
    void set_update_state(const QString& text, bool enabled, const char* bg);
    void set_update_text(const QString& text);

  signals:
    void update_requested();
    void status_changed(const QString& text);

  private:
    QPushButton* update_button_ = nullptr;
    SettingsPanel* settings_ = nullptr;
    InvitePanel* invite_ = nullptr;
    ContactsPanel* contacts_ = nullptr;
    DownloadsPanel* downloads_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QLabel* status_label_ = nullptr;
    QString status_colour_;
    const char* base_status_colour_ = MUTED;
};

}  // namespace velorin
