// SPDX-License-Identifier: Apache-2.0
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <QTimer>

#include "client_gui/system/atomic_file.hpp"
#include "client_gui/system/process_info.hpp"
#include "client_gui/system/user_folders.hpp"
#include "client_gui/update/update_paths.hpp"
#include "client_gui/update/update_source.hpp"
#include "client_gui/update/update_verify.hpp"
#include "client_gui/update/updater_launch.hpp"
#include "client_gui/window/chat_log_panel.hpp"
#include "client_gui/window/palette.hpp"
#include "client_gui/window/sidebar_panel.hpp"
#include "client_gui/window/velorin_app.hpp"
#include "velorin/common/lenient_json.hpp"
#include "velorin/common/version.hpp"
#include "velorin/net/api_client.hpp"

namespace velorin {
namespace {

// Checks for a newer release shortly after start, downloads it when the user agrees and hands the
// replacement over to an updater script. _setup_update registers the event handlers and schedules
// the check. _check_for_updates and _install_update do their network work on detached threads and
// report through events, whose handlers change the sidebar, the chat log and update_info_. That
// member holds the manifest on offer, and without it an install does nothing. In a frozen app a
// finished download leads to _launch_self_update and then to closing; otherwise the user is told
// where the file was saved.
constexpr int UPDATE_CHECK_DELAY_MS = 500;
constexpr int CLOSE_AFTER_LAUNCH_MS = 250;
constexpr double CHECK_TIMEOUT_SECONDS = 10.0;
constexpr double DOWNLOAD_TIMEOUT_SECONDS = 60.0;

// The updater script starts the old program with UPDATER_FAILED_VARIABLE set when the update
// could not be copied over it. The script's variables are read once and cleared, so that
// nothing this program starts inherits them.
std::optional<std::string> _take_failed_install_text() {
    // All three values are copied before the loop below unsets them. An empty failure variable
    // counts as unset, and the clearing happens in that case too.
    const bool failed = !qEnvironmentVariableIsEmpty(UPDATER_FAILED_VARIABLE);
    const QString target = qEnvironmentVariable(UPDATER_TARGET_VARIABLE);
    const QString source = qEnvironmentVariable(UPDATER_SOURCE_VARIABLE);
    for (const char* name :
         {UPDATER_FAILED_VARIABLE, UPDATER_TARGET_VARIABLE, UPDATER_SOURCE_VARIABLE}) {
        qunsetenv(name);
    }
    if (!failed) {
        return std::nullopt;
    }
    return "Update failed: the new version could not replace " + target.toStdString() +
           ", so this is still version " + APP_VERSION + ". The download was kept at " +
           source.toStdString() + ".";
}

}  // namespace

void VelorinApp::_setup_update() {
    update_url_ = update_source_url();
    update_public_key_ = UPDATE_PUBLIC_KEY;
    // The chat log must exist by now, because a failed earlier install is reported at once and not
    // through an event.
    if (const auto failed_install = _take_failed_install_text()) {
        chat_log_->append_system(*failed_install, "error");
    }
    frozen_app_check_ = [] { return is_frozen_app(); };

    // The manifest is kept whole because _install_update later verifies the download against it.
    // An answer that offers nothing drops an earlier offer, so that it can no longer be installed.
    on_event("update_checked", [this](const nlohmann::json& payload, const std::string&) {
        if (update_offered(payload)) {
            update_info_ = payload;
            sidebar_->set_update_state(
                QStringLiteral("Update ") +
                    QString::fromStdString(member_text(payload, "latest_version")),
                true, GREEN);
        } else {
            update_info_.reset();
            sidebar_->set_update_state(QStringLiteral("Up to date"), false, PANEL_ALT);
        }
    });
    on_event("update_check_failed", [this](const nlohmann::json&, const std::string&) {
        update_info_.reset();
        sidebar_->set_update_state(QStringLiteral("Update check"), false, PANEL_ALT);
    });
    // A failed download or launch does not drop the offer: the flag passed on stays true while
    // update_info_ holds a manifest, and _install_update can be tried again without a new check.
    on_event("update_failed", [this](const nlohmann::json&, const std::string& text) {
        sidebar_->set_update_state(QStringLiteral("Update failed"), update_info_.has_value(),
                                   PANEL_ALT);
        chat_log_->append_system("Update failed: " + text, "error");
    });
    on_event("update_downloaded", [this](const nlohmann::json& payload, const std::string&) {
        sidebar_->set_update_text(QStringLiteral("Installing"));
        const std::string path = member_text(payload, "path");
        if (frozen_app_check_()) {
            try {
                // A launch that throws becomes an update_failed event, so it is shown like a
                // failed download, and the return keeps the program open.
                _launch_self_update(path);
            } catch (const std::exception& error) {
                shared_->events.push("update_failed", {{"text", error.what()}});
                return;
            }
            // Reached only once the script has started. The close runs from a timer after 250 ms,
            // not inside this handler, and the timer is dropped if this object goes first.
            QTimer::singleShot(CLOSE_AFTER_LAUNCH_MS, this, [this] { _close(); });
            return;
        }
        dialogs_->info(this, QStringLiteral("Update downloaded"),
                       QStringLiteral("Update saved to ") + QString::fromStdString(path));
    });

    QTimer::singleShot(UPDATE_CHECK_DELAY_MS, this, [this] { _check_for_updates(); });
}

void VelorinApp::_check_for_updates() {
    sidebar_->set_update_state(QStringLiteral("Checking"), false, PANEL_ALT);
    // The thread is detached and may outlive the window, so it takes copies of the URL and the
    // event sink and no `this`. An exception leaving a thread function would end the whole
    // program, hence the catch that turns it into an event.
    std::thread([source = update_url_, events = event_sink()] {
        try {
            events(
                "update_checked",
                ApiClient(source, CHECK_TIMEOUT_SECONDS).check_update(APP_PLATFORM, APP_VERSION));
        } catch (const std::exception& error) {
            events("update_check_failed", {{"text", error.what()}});
        }
    }).detach();
}

void VelorinApp::_install_update() {
    if (!update_info_) {
        return;
    }
    const std::string version = member_text(*update_info_, "latest_version");
    if (!dialogs_->ask_yes_no(this, QStringLiteral("Install update"),
                              QStringLiteral("Install Velorin Transfer %1 now?")
                                  .arg(QString::fromStdString(version)))) {
        return;
    }
    sidebar_->set_update_state(QStringLiteral("Downloading"), false, PANEL_ALT);
    // Copies of the manifest and the key go along, so a check that replaces or clears update_info_
    // meanwhile cannot change what this download is verified against.
    std::thread([source = update_url_, manifest = *update_info_, key = update_public_key_,
                 events = event_sink()] {
        try {
            const Bytes data =
                ApiClient(source, DOWNLOAD_TIMEOUT_SECONDS).download_update(APP_PLATFORM);
            // Nothing reaches the disk before the download has proved to be the published one.
            verify_update(data, manifest, key);
            const std::filesystem::path path =
                update_download_path(member_text(manifest, "latest_version"));
            std::filesystem::create_directories(path.parent_path());
            write_file_atomically(path, as_text(data));
            events("update_downloaded", {{"path", path_text(path)}});
        } catch (const std::exception& error) {
            events("update_failed", {{"text", error.what()}});
        }
    }).detach();
}

void VelorinApp::_launch_self_update(const std::string& update_path) {
    const std::filesystem::path executable = current_executable_path();
    std::error_code ignored;
    // With the error_code form a path that cannot be examined counts as "not a regular file" and
    // does not throw an exception of its own. The path is the whole message of the error raised
    // here.
    if (executable.empty() || !std::filesystem::is_regular_file(executable, ignored)) {
        throw std::runtime_error(path_text(executable));
    }
    const std::filesystem::path download = path_from_text(update_path);
    const std::filesystem::path script = updater_script_path(download);
    const UpdaterEnvironment environment = updater_environment(download, executable);
    // The script has to be on disk before it can be started. Its text is built from the process ID
    // alone; the two paths reach it through the environment.
    write_file_atomically(script, updater_script(current_process_id()));
    try {
        start_updater_script(script, environment);
    } catch (...) {
        // A script nobody runs would only be left behind.
        std::filesystem::remove(script, ignored);
        throw;
    }
}

}  // namespace velorin
