// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include <QWidget>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace velorin {

class PanelHost;

// The downloads of the sidebar: the download folder field with "..." (pick one) and Open, and
// the auto-download check box, which saves the settings when it changes.
class DownloadsPanel : public QWidget {
    Q_OBJECT

  public:
    DownloadsPanel(PanelHost& host, QWidget* parent);

    // The values of the settings file, once at start (the folder shown from its beginning); from
    // then on a change of the check box saves the settings.
    void show_start_values(const std::string& folder, bool auto_download);

    // The folder field as typed.
    std::string folder_text() const;
    bool auto_download() const;
    // Makes the folder the field names and opens it; a refusal is written to the chat log.
    void open_download_folder();

  private:
    void _browse();
    void _open_path(const std::string& path);

    PanelHost& host_;
    QLineEdit* folder_entry_ = nullptr;
    QPushButton* browse_button_ = nullptr;
    QPushButton* open_button_ = nullptr;
    QCheckBox* auto_download_check_ = nullptr;
};

}  // namespace velorin
