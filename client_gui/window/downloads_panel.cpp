// SPDX-License-Identifier: Apache-2.0
#include "client_gui/window/downloads_panel.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include <QCheckBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "client_gui/logic/download_folder.hpp"
#include "client_gui/system/user_folders.hpp"
#include "client_gui/window/keyboard.hpp"
#include "client_gui/window/look.hpp"
#include "client_gui/window/palette.hpp"
#include "client_gui/window/panel_host.hpp"
#include "velorin/common/errors.hpp"

namespace velorin {

using namespace detail;

// Lets the user type or pick the download folder, open it, and switch automatic downloads on or
// off. The widgets themselves hold the values: picking a folder writes into the field, and opening
// reads the field again. The check box is not linked to saving until show_start_values() has run,
// so that call belongs right after construction. Opening turns the typed text into a path, creates
// the folder and hands it to the opener, and a refusal at any of these steps ends as a line in the
// chat log.
DownloadsPanel::DownloadsPanel(PanelHost& host, QWidget* parent) : QWidget(parent), host_(host) {
    setObjectName(QStringLiteral("downloadsPanel"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);

    grid->addLayout(sidebar_heading(this, QStringLiteral("Downloads")), 0, 0);
    auto* folder_row = new QGridLayout;
    folder_row->setSpacing(0);
    folder_row->setColumnStretch(0, 1);
    folder_entry_ = flat_entry(this, ui_font(9), 7);
    folder_entry_->setObjectName(QStringLiteral("saveDirEntry"));
    browse_button_ = flat_button(this, QStringLiteral("..."), PANEL_ALT, nullptr, 4);
    browse_button_->setObjectName(QStringLiteral("browseSaveDirButton"));
    open_button_ = flat_button(this, QStringLiteral("Open"), PANEL_ALT, nullptr, 6);
    open_button_->setObjectName(QStringLiteral("openSaveDirButton"));
    folder_entry_->setAccessibleName(QStringLiteral("Download folder"));
    browse_button_->setAccessibleName(QStringLiteral("Choose download folder"));
    browse_button_->setToolTip(QStringLiteral("Choose the download folder"));
    open_button_->setAccessibleName(QStringLiteral("Open download folder"));
    folder_row->addLayout(padded(folder_entry_, 0, 0, 8, 0), 0, 0);
    folder_row->addWidget(browse_button_, 0, 1);
    folder_row->addLayout(padded(open_button_, 8, 0, 0, 0), 0, 2);
    grid->addLayout(folder_row, 1, 0);

    auto_download_check_ = new CheckBox(QStringLiteral("Auto-download received files"), this);
    auto_download_check_->setObjectName(QStringLiteral("autoDownloadCheck"));
    style_check_box(auto_download_check_);
    grid->addLayout(padded(auto_download_check_, 0, 8, 0, 0, Qt::AlignLeft), 2, 0);

    connect(browse_button_, &QPushButton::clicked, this,
            [this] { host_.run_command([this] { _browse(); }); });
    connect(open_button_, &QPushButton::clicked, this,
            [this] { host_.run_command([this] { open_download_folder(); }); });
}

void DownloadsPanel::show_start_values(const std::string& folder, bool auto_download) {
    folder_entry_->setText(QString::fromStdString(folder));
    folder_entry_->setCursorPosition(0);
    auto_download_check_->setChecked(auto_download);
    // Connected after setChecked(), because switching the box from its initial off to a stored on
    // would emit toggled and save the settings while they are still being loaded. A second call
    // would connect again, and one click would then save twice.
    connect(auto_download_check_, &QCheckBox::toggled, this,
            [this] { host_.run_command([this] { host_.remember_settings(); }); });
}

std::string DownloadsPanel::folder_text() const {
    return folder_entry_->text().toStdString();
}

bool DownloadsPanel::auto_download() const {
    return auto_download_check_->isChecked();
}

void DownloadsPanel::_browse() {
    const QString current = folder_entry_->text();
    // The picker opens at the folder in the field, or at the home folder when the field is empty.
    const QString start =
        current.isEmpty() ? QString::fromStdString(path_text(home_folder())) : current;
    const std::optional<QString> chosen = host_.dialogs().choose_folder(window(), QString(), start);
    // No value means that the picker was cancelled; the field and the settings stay as they were.
    if (!chosen) {
        return;
    }
    // The field changes before the save, so that a save reading folder_text() gets the new folder.
    folder_entry_->setText(*chosen);
    host_.remember_settings();
}

void DownloadsPanel::open_download_folder() {
    std::filesystem::path folder;
    try {
        // The text is checked here rather than while it is typed, so the field may hold a folder
        // that is refused when it is opened.
        folder = download_folder(folder_text());
    } catch (const InputError& refused) {
        host_.write_line(refused.what(), "error");
        return;
    }
    std::error_code failed;
    // Creates missing parents too: for a/b/c with just a present, it makes b and c. A folder that
    // already exists is no error, which is why the error code is tested and not the returned bool.
    std::filesystem::create_directories(folder, failed);
    if (failed) {
        host_.write_line(
            "Could not create the download folder " + path_text(folder) + ": " + failed.message(),
            "error");
        return;
    }
    _open_path(path_text(folder));
}

// A failure can arrive in two ways: the opener refuses at once by returning false, or it calls
// back later with a reason. The callback holds its own copy of the path, since the caller's string
// is a temporary, and a guarded pointer that turns null when the panel is destroyed.
void DownloadsPanel::_open_path(const std::string& path) {
    // The opener may answer after this panel is gone.
    const auto cannot_open = [panel = QPointer<DownloadsPanel>(this),
                              path](const std::string& why) {
        if (panel) {
            panel->host_.write_line("Could not open " + path + ": " + why, "error");
        }
    };
    if (!host_.dialogs().open_path(QString::fromStdString(path), cannot_open)) {
        cannot_open(NO_OPENER);
    }
}

}  // namespace velorin
