#include "client_gui/window/velorin_app.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLineEdit>

#include "client_gui/logic/settings_file.hpp"
#include "client_gui/system/user_folders.hpp"
#include "client_gui/window/app_palette.hpp"
#include "velorin/common/version.hpp"

namespace velorin {
namespace {

// Brings the chat log up to date before every modal dialog, since a dialog opened by an event
// handler runs in the middle of a pump run.
class FlushingDialogs final : public Dialogs {
  public:
    FlushingDialogs(std::shared_ptr<Dialogs> inner, std::function<void()> flush)
        : inner_(std::move(inner)), flush_(std::move(flush)) {}

    void info(QWidget* parent, const QString& title, const QString& text) override {
        flush_();
        inner_->info(parent, title, text);
    }
    void warning(QWidget* parent, const QString& title, const QString& text) override {
        flush_();
        inner_->warning(parent, title, text);
    }
    void error(QWidget* parent, const QString& title, const QString& text) override {
        flush_();
        inner_->error(parent, title, text);
    }
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override {
        flush_();
        return inner_->ask_yes_no(parent, title, text);
    }
    std::optional<QString> prompt_text(QWidget* parent, const QString& title, const QString& label,
                                       const QString& initial) override {
        flush_();
        return inner_->prompt_text(parent, title, label, initial);
    }
    QStringList choose_files(QWidget* parent, const QString& title) override {
        flush_();
        return inner_->choose_files(parent, title);
    }
    std::optional<QString> choose_folder(QWidget* parent, const QString& title,
                                         const QString& start_dir) override {
        flush_();
        return inner_->choose_folder(parent, title, start_dir);
    }
    void set_clipboard(const QString& text) override { inner_->set_clipboard(text); }
    QString clipboard() const override { return inner_->clipboard(); }
    bool open_path(const QString& path) override { return inner_->open_path(path); }
    bool reveal_file(const QString& path) override { return inner_->reveal_file(path); }

  private:
    std::shared_ptr<Dialogs> inner_;
    std::function<void()> flush_;
};

}  // namespace

VelorinApp::VelorinApp(std::shared_ptr<Dialogs> dialogs_in, QWidget* parent)
    : QWidget(parent),
      dialogs(std::make_shared<FlushingDialogs>(std::move(dialogs_in), [this] { _flush_chat(); })),
      shared(std::make_shared<AppShared>()),
      clock_([] { return QTime::currentTime(); }) {
    setWindowTitle(QString::fromUtf8(APP_NAME));
    resize(1280, 900);
    setMinimumSize(1060, 780);
    // Boxes, prompts and file dialogs are windows of their own: they take the application's
    // palette, so the whole application gets the window's colours.
    QApplication::setPalette(dark_palette());
    setPalette(dark_palette());
    setAutoFillBackground(true);

    config_path = velorin::config_path();
    LoadedConfig loaded = read_config(config_path);
    config = std::move(loaded.record);
    config_problem_ = std::move(loaded.problem);
    contacts = load_contacts(config);

    _build_ui();
    _set_connected(false);
    _register_handlers();
    _setup_panels();
    _keep_unreadable_settings();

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
    config = settings_record(fields, contact_array);
    if (!_keep_unreadable_settings()) {
        throw std::runtime_error(
            "The settings file was left unchanged: its unreadable content could not be kept.");
    }
    save_config(config, config_path);
}

bool VelorinApp::_keep_unreadable_settings() {
    if (config_problem_.empty() || unreadable_config_kept_) {
        return true;
    }
    const std::string file = path_text(config_path);
    try {
        const std::filesystem::path backup =
            keep_unreadable_config(config_path, std::chrono::system_clock::now());
        unreadable_config_kept_ = true;
        _append_system("The settings file " + file + " could not be read (" + config_problem_ +
                           "), so the window started with default settings. The file was kept "
                           "as " +
                           path_text(backup) + ".",
                       "error");
        return true;
    } catch (const std::exception& error) {
        if (!unreadable_config_reported_) {
            _append_system("The settings file " + file + " could not be read (" + config_problem_ +
                               ") and is not replaced until it can be kept: " + error.what(),
                           "error");
        }
        unreadable_config_reported_ = true;
        return false;
    }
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
    closed_ = true;
    pump_timer_.stop();
    try {
        _remember_settings();
    } catch (const std::exception& error) {
        dialogs->error(this, QString::fromUtf8(APP_NAME),
                       QStringLiteral("The settings could not be saved: ") +
                           QString::fromStdString(error.what()));
    }
    if (auto running = session()) {
        running->stop();
    }
    close();
}

void VelorinApp::closeEvent(QCloseEvent* event) {
    _close();
    event->accept();
}

}  // namespace velorin
