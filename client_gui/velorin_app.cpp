#include "client_gui/velorin_app.hpp"

#include <exception>
#include <utility>

#include <QCheckBox>
#include <QCloseEvent>
#include <QLineEdit>
#include <QPalette>

#include "client_gui/palette.hpp"
#include "client_gui/settings_file.hpp"
#include "velorin/version.hpp"

namespace velorin {

VelorinApp::VelorinApp(std::shared_ptr<Dialogs> dialogs_in, QWidget* parent)
    : QWidget(parent),
      dialogs(std::move(dialogs_in)),
      shared(std::make_shared<AppShared>()),
      clock_([] { return QTime::currentTime(); }) {
    setWindowTitle(QString::fromUtf8(APP_NAME));
    resize(1280, 900);
    setMinimumSize(1060, 780);
    QPalette window_palette = palette();
    window_palette.setColor(QPalette::Window, QColor(BG));
    setPalette(window_palette);
    setAutoFillBackground(true);

    config_path = _config_path();
    config = _load_config(config_path);
    contacts = load_contacts(config);

    _build_ui();
    _set_connected(false);
    _register_handlers();

    pump_timer_.setSingleShot(true);
    connect(&pump_timer_, &QTimer::timeout, this, &VelorinApp::_process_events);
    pump_timer_.start(150);
}

VelorinApp::~VelorinApp() = default;

void VelorinApp::_register_handlers() {
    _register_pump_handlers();
    _register_connect_handlers();
    _register_invite_handlers();
}

void VelorinApp::_remember_settings() {
    SettingsFields fields;
    fields.relay_url = relay_url_entry->text().toStdString();
    fields.api_url = api_url_entry->text().toStdString();
    fields.display_name = display_name_entry->text().toStdString();
    fields.save_dir = save_dir_entry->text().toStdString();
    fields.auto_download = auto_download_check->isChecked();
    nlohmann::json contact_array = nlohmann::json::array();
    for (const auto& contact : contacts) {
        contact_array.push_back(contact);
    }
    config = _settings_record(fields, contact_array);
    _save_config(config, config_path);
}

void VelorinApp::_run_command(const std::function<void()>& command) {
    try {
        command();
    } catch (const std::exception& error) {
        dialogs->error(this, QString::fromUtf8(APP_NAME), QString::fromStdString(error.what()));
    }
}

void VelorinApp::_close() {
    if (closed_) {
        return;
    }
    // Set before anything else because this method can be entered again: close() below delivers a
    // close event, and closeEvent calls back here. The error box can also let further events in
    // while it is open.
    closed_ = true;
    // Stopped before the error box can run an event loop of its own, so the timer does not start a
    // pump run behind it.
    pump_timer_.stop();
    try {
        _remember_settings();
    } catch (const std::exception& error) {
        dialogs->error(this, QString::fromUtf8(APP_NAME),
                       QStringLiteral("The settings could not be saved: ") +
                           QString::fromStdString(error.what()));
    }
    // The local shared pointer keeps the session alive through stop(), even if the connecting
    // worker changes the shared slot meanwhile.
    if (auto running = session()) {
        running->stop();
    }
    close();
}

// Reached both when the user closes the window and from close() inside _close. In the second case
// _close returns at once, and accepting the event lets the window go.
void VelorinApp::closeEvent(QCloseEvent* event) {
    _close();
    event->accept();
}

}  // namespace velorin
