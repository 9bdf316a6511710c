// SPDX-License-Identifier: Apache-2.0
#include "client_gui/window/velorin_app.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QScreen>

#include "client_gui/logic/defaults.hpp"
#include "client_gui/logic/relay_setup.hpp"
#include "client_gui/logic/settings_file.hpp"
#include "client_gui/logic/window_fit.hpp"
#include "client_gui/system/user_folders.hpp"
#include "client_gui/window/app_palette.hpp"
#include "client_gui/window/chat_log_panel.hpp"
#include "client_gui/window/composer_panel.hpp"
#include "client_gui/window/contacts_panel.hpp"
#include "client_gui/window/downloads_panel.hpp"
#include "client_gui/window/invite_panel.hpp"
#include "client_gui/window/keyboard.hpp"
#include "client_gui/window/look.hpp"
#include "client_gui/window/palette.hpp"
#include "client_gui/window/settings_panel.hpp"
#include "client_gui/window/sidebar_panel.hpp"
#include "client_gui/window/transfers_panel.hpp"
#include "velorin/common/version.hpp"

namespace velorin {
namespace {

// Brings the chat log up to date before every modal dialog, since a dialog opened by an event
// handler runs in the middle of a pump run.
class FlushingDialogs final : public Dialogs {
  public:
    // The flush callback is stored here and first called when a dialog opens, so it may refer to
    // objects that are made later than this wrapper.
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
    // The clipboard and the calls that open or reveal a path are passed on without a flush.
    void set_clipboard(const QString& text) override { inner_->set_clipboard(text); }
    QString clipboard() const override { return inner_->clipboard(); }
    bool open_path(const QString& path, OpenFailed failed) override {
        return inner_->open_path(path, std::move(failed));
    }
    bool reveal_file(const QString& path, OpenFailed failed) override {
        return inner_->reveal_file(path, std::move(failed));
    }

  private:
    std::shared_ptr<Dialogs> inner_;
    std::function<void()> flush_;
};

}  // namespace

// The order of the steps matters. The flush lambda uses chat_log_, which exists only after
// _build_ui, so no dialog may open before then. The tray is made before the panels, because their
// status signal leads to _refresh_tray_state, which uses tray_. _connect_tray, _set_connected and
// the settings report come after the panels, because they read or write them.
VelorinApp::VelorinApp(std::shared_ptr<Dialogs> dialogs, QWidget* parent)
    : QWidget(parent),
      dialogs_(
          std::make_shared<FlushingDialogs>(std::move(dialogs), [this] { chat_log_->flush(); })),
      shared_(std::make_shared<AppShared>()) {
    setWindowTitle(QString::fromUtf8(APP_NAME));
    _fit_to_screen(true);
    // Boxes, prompts and file dialogs are windows of their own: they take the application's
    // palette, so the whole application gets the window's colours.
    QApplication::setPalette(dark_palette());
    setPalette(dark_palette());
    setAutoFillBackground(true);

    config_path_ = config_path();
    // Reading the file yields both a record and a problem text. An empty problem means there is
    // nothing to keep, and _keep_unreadable_settings then returns true at once.
    LoadedConfig loaded = read_config(config_path_);
    config_ = std::move(loaded.record);
    config_problem_ = std::move(loaded.problem);

    tray_ = make_qt_tray(QApplication::windowIcon());
    attention_ = make_qt_attention(tray_);
    _build_ui();
    detail::install_focus_ring(this);
    _connect_tray();
    _set_connected(false);
    _register_handlers();
    _setup_update();
    // Called here as well as before each save, so that an unreadable file is copied and reported
    // as soon as there is a chat log to write to.
    _keep_unreadable_settings();
    _check_relay_at_start();

    // A single-shot timer fires once, here 150 ms after the start, so every further run of
    // process_events needs another start.
    pump_timer_.setSingleShot(true);
    connect(&pump_timer_, &QTimer::timeout, this, &VelorinApp::process_events);
    pump_timer_.start(150);
}

VelorinApp::~VelorinApp() = default;

// Builds two nested grids: the sidebar beside the main area, and inside the main area the chat
// log, the transfers and the composer from top to bottom. The panels get a Qt parent, which
// deletes them, so the member pointers do not own them.
void VelorinApp::_build_ui() {
    detail::use_fusion_style();
    auto* root_grid = new QGridLayout(this);
    root_grid->setContentsMargins(0, 0, 0, 0);
    root_grid->setSpacing(0);
    // The sidebar column is at least 310 pixels wide and has no stretch, so extra width goes to
    // the main area.
    root_grid->setColumnMinimumWidth(0, 310);
    root_grid->setColumnStretch(0, 0);
    root_grid->setColumnStretch(1, 1);
    root_grid->setRowStretch(0, 1);

    sidebar_ = new SidebarPanel(*this, this);
    main_area_ = detail::painted_frame(this, "mainArea", BG);
    root_grid->addWidget(sidebar_, 0, 0);
    root_grid->addWidget(main_area_, 0, 1);

    auto* grid = new QGridLayout(main_area_);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);
    // The chat log is the only row that grows.
    chat_log_ = new ChatLogPanel(main_area_);
    grid->addWidget(chat_log_, 1, 0);
    grid->setRowStretch(1, 1);
    transfers_ = new TransfersPanel(*this, main_area_);
    grid->addLayout(detail::padded(transfers_, 0, 0, 0, 10), 2, 0);
    composer_ = new ComposerPanel(*this, main_area_);
    grid->addWidget(composer_, 3, 0);

    // The loaded settings go into the panels here, and from then on the panels hold the current
    // values: remember_settings reads them back from there. A new setting has to be added in both
    // places, or it is lost at the next save.
    const SettingsFields fields = settings_fields(config_);
    sidebar_->settings().show_start_values(fields.relay_url, fields.api_url, fields.display_name,
                                           fields.keep_in_tray, fields.allow_direct);
    sidebar_->downloads().show_start_values(fields.save_dir, fields.auto_download);
    sidebar_->contacts().replace_contacts(load_contacts(config_));
    sidebar_->contacts().refresh_table();

    // A file dropped anywhere on the main area is sent.
    QObject* drops = composer_->file_drop_filter();
    detail::take_drops_through(this, drops);
    detail::take_drops_through(main_area_, drops);
    chat_log_->take_drops(drops);
    transfers_->take_drops(drops);

    // The three commands go through run_command because an exception must not leave a slot and
    // pass through Qt's event loop.
    connect(&sidebar_->invite(), &InvitePanel::create_requested, this,
            [this] { run_command([this] { _create_code(); }); });
    connect(&sidebar_->invite(), &InvitePanel::connect_requested, this,
            [this] { run_command([this] { _connect(); }); });
    connect(sidebar_, &SidebarPanel::update_requested, this,
            [this] { run_command([this] { _install_update(); }); });
    connect(sidebar_, &SidebarPanel::status_changed, this, [this] { _refresh_tray_state(); });

    chat_log_->append_system(
        "Your messages, invite metadata, and files are encrypted before reaching the relay.");
}

// The connected_ flag also decides which text _refresh_tray_state shows.
void VelorinApp::_set_connected(bool connected) {
    connected_ = connected;
    sidebar_->set_base_status_colour(connected ? GREEN : MUTED);
    composer_->set_sending_enabled(connected);
}

// A hidden start is honoured only with a tray available. Without one there would be no icon to
// bring the window back, so it is shown anyway.
void VelorinApp::start(bool hidden) {
    if (hidden && tray_->available()) {
        return;
    }
    show();
}

void VelorinApp::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A show event also comes each time the window returns from the tray. The flag limits the fit
    // to the first one, so a size and place chosen later by the user are kept.
    if (!fitted_when_shown_) {
        fitted_when_shown_ = true;
        // The window manager adds its frame once the window is on the screen.
        QTimer::singleShot(0, this, [this] { _fit_to_screen(false); });
    }
}

void VelorinApp::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Below this height four rows of transfers would leave the chat log a few lines.
    constexpr int LOW_WINDOW = 700;
    // The panel pointer is null until _build_ui has made it, and a resize before that has nothing
    // to adjust. A height of 699 gives the low table, 700 the normal one.
    if (transfers_ != nullptr) {
        transfers_->set_low(height() < LOW_WINDOW);
    }
}

// Runs twice: with opening true in the constructor, when the frame is still unknown and counted as
// zero, and with false after the first show, when it can be measured. With 1366 x 728 available
// and a frame adding 2 x 32, fit_window gets 1364 x 696.
void VelorinApp::_fit_to_screen(bool opening) {
    const QScreen* shown_on = screen();
    if (shown_on == nullptr) {
        return;
    }
    const QRect available = shown_on->availableGeometry();
    const QSize frame = opening ? QSize(0, 0) : frameGeometry().size() - size();
    const WindowFit fit =
        fit_window(WINDOW_SIZE, WINDOW_MINIMUM,
                   {available.width() - frame.width(), available.height() - frame.height()});
    // The minimum is set before any resize, because Qt does not let a widget become smaller than
    // its minimum size.
    setMinimumSize(fit.minimum.width, fit.minimum.height);
    if (opening) {
        resize(fit.size.width, fit.size.height);
        return;
    }
    // This second fit only shrinks, each side on its own. With a fit of 1000 x 700, a window of
    // 1200 x 600 becomes 1000 x 600.
    if (width() > fit.size.width || height() > fit.size.height) {
        resize(std::min(width(), fit.size.width), std::min(height(), fit.size.height));
    }
    // The whole frame on the screen: its title bar too.
    const QRect outer = frameGeometry();
    if (!available.contains(outer)) {
        // QRect::right() is left + width - 1, hence the + 1. With available x from 0 to 1365 and a
        // frame 1000 wide, the largest x is 366, so 500 becomes 366. For a frame 1400 wide the
        // bound would be -34. The std::max raises it to 0, which keeps the upper limit of
        // std::clamp from falling below the lower one, and the left edge stays visible. move()
        // takes the frame's corner, so frameGeometry is the right measure.
        move(std::clamp(outer.x(), available.left(),
                        std::max(available.left(), available.right() + 1 - outer.width())),
             std::clamp(outer.y(), available.top(),
                        std::max(available.top(), available.bottom() + 1 - outer.height())));
    }
}

void VelorinApp::_check_relay_at_start() {
    const SettingsPanel& settings = sidebar_->settings();
    // One placeholder among the two addresses is enough for the notice. At the start it is a plain
    // line, without the error tag and the changed status that _relay_set_up_or_ask uses.
    if (is_placeholder_url(configured_url(settings.relay_url(), DEFAULT_RELAY)) ||
        is_placeholder_url(configured_url(settings.api_url(), DEFAULT_API))) {
        chat_log_->append_system(NO_RELAY_SET_UP);
        sidebar_->settings().show_relay_setup();
    }
}

// On false the user has already been told through the status, the chat log and the relay settings,
// so a caller need only stop.
bool VelorinApp::_relay_set_up_or_ask(const std::string& url) {
    if (!is_placeholder_url(url)) {
        return true;
    }
    show_needs_attention();
    chat_log_->append_system(NO_RELAY_SET_UP, "error");
    sidebar_->settings().show_relay_setup();
    return false;
}

// The attention object is rebuilt along with the tray, since the previous one was made from the
// tray being replaced. _connect_tray then sets the callbacks on the new tray and tells the
// settings panel whether it is available.
void VelorinApp::set_tray(std::shared_ptr<Tray> tray) {
    tray_ = std::move(tray);
    attention_ = make_qt_attention(tray_);
    _connect_tray();
}

void VelorinApp::_connect_tray() {
    tray_->on_show = [this] {
        // showNormal also restores a minimised window, which show() would leave minimised.
        showNormal();
        raise();
        activateWindow();
    };
    tray_->on_quit = [this] {
        // closeEvent hides the window to the tray only while both quitting_ and closed_ are false,
        // so Quit ends the window even when the keep-in-tray setting is on.
        quitting_ = true;
        _close();
    };
    sidebar_->settings().set_tray_available(tray_->available());
    _refresh_tray_state();
}

void VelorinApp::_refresh_tray_state() {
    tray_->set_state(connected_ ? QStringLiteral("Paired with ") +
                                      QString::fromStdString(chat_log_->peer_name())
                                : sidebar_->status());
}

void VelorinApp::_hide_to_tray() {
    // A failed save does not stop the window from hiding. It is reported in the chat log, where it
    // can be read later, and not in a dialog.
    try {
        remember_settings();
    } catch (const std::exception& error) {
        chat_log_->append_system(std::string("The settings could not be saved: ") + error.what(),
                                 "error");
    }
    hide();
    if (!told_about_tray_) {
        told_about_tray_ = true;
        tray_->notify({QStringLiteral("Velorin Transfer is still running"),
                       QStringLiteral("Chats and files still arrive. Choose Quit in the tray "
                                      "icon's menu to end it.")});
    }
}

// The chat log holds the one clock, and time_of_day reads it from there, so other users of the
// time follow a replaced clock too.
void VelorinApp::set_clock(std::function<QTime()> clock) {
    chat_log_->set_clock(std::move(clock));
}

// Collects the current values from the panels and writes them to the settings file. It throws when
// the unreadable old file could not be kept, so callers must catch. config_ already holds the new
// values by then, and only the file stays as it was.
void VelorinApp::remember_settings() {
    SettingsFields fields;
    fields.relay_url = sidebar_->settings().relay_url();
    fields.api_url = sidebar_->settings().api_url();
    fields.display_name = sidebar_->settings().display_name();
    fields.save_dir = sidebar_->downloads().folder_text();
    fields.auto_download = sidebar_->downloads().auto_download();
    fields.keep_in_tray = sidebar_->settings().keep_in_tray();
    fields.allow_direct = sidebar_->settings().allow_direct();
    nlohmann::json contact_array = nlohmann::json::array();
    for (const auto& contact : sidebar_->contacts().contacts()) {
        contact_array.push_back(contact);
    }
    config_ = settings_record(fields, contact_array);
    // This has to come before save_config, which writes to the same path and would replace the
    // content still to be kept.
    if (!_keep_unreadable_settings()) {
        throw std::runtime_error(
            "The settings file was left unchanged: its unreadable content could not be kept.");
    }
    save_config(config_, config_path_);
}

// Returns true when the settings file may be replaced: it was readable, or a copy has been kept.
// After a failure the next call tries again, so a later save can still succeed.
bool VelorinApp::_keep_unreadable_settings() {
    if (config_problem_.empty() || unreadable_config_kept_) {
        return true;
    }
    const std::string file = path_text(config_path_);
    try {
        const std::filesystem::path backup =
            keep_unreadable_config(config_path_, std::chrono::system_clock::now());
        // Once set, later saves skip the copy, so the settings written by this window are not
        // backed up as unreadable content.
        unreadable_config_kept_ = true;
        write_line("The settings file " + file + " could not be read (" + config_problem_ +
                       "), so the window started with default settings. The file was kept as " +
                       path_text(backup) + ".",
                   "error");
        return true;
    } catch (const std::exception& error) {
        // Every save repeats the attempt, but only the first failure is written to the chat log.
        if (!unreadable_config_reported_) {
            write_line("The settings file " + file + " could not be read (" + config_problem_ +
                           ") and is not replaced until it can be kept: " + error.what(),
                       "error");
        }
        unreadable_config_reported_ = true;
        return false;
    }
}

// A command reports failure by throwing, and the message becomes an error dialog. Steps done
// before the throw are not undone, and exceptions not derived from std::exception pass through.
void VelorinApp::run_command(const std::function<void()>& command) {
    try {
        command();
    } catch (const std::exception& error) {
        dialogs_->error(this, QString::fromUtf8(APP_NAME), QString::fromStdString(error.what()));
    }
}

void VelorinApp::write_line(const std::string& text, const std::string& tag) {
    chat_log_->append_system(text, tag);
}

void VelorinApp::write_file_line(const std::string& sender, const std::string& text) {
    chat_log_->append_file(sender, text);
}

std::string VelorinApp::peer_name() const {
    return chat_log_->peer_name();
}

QTime VelorinApp::time_of_day() const {
    return chat_log_->time_of_day();
}

void VelorinApp::show_progress(const QString& text) {
    composer_->set_progress_text(text);
}

void VelorinApp::clear_progress() {
    composer_->clear_progress();
}

void VelorinApp::show_needs_attention() {
    sidebar_->set_status(QStringLiteral("Needs attention"));
    sidebar_->set_status_colour(RED);
}

void VelorinApp::ask_attention(const AttentionNote& note) {
    // Nothing is requested while the window is active, since the user is already looking at it, or
    // when there is no attention object.
    if (attention_ && !isActiveWindow()) {
        attention_->request(this, note);
    }
}

std::string VelorinApp::download_folder_text() const {
    return sidebar_->downloads().folder_text();
}

bool VelorinApp::auto_download() const {
    return sidebar_->downloads().auto_download();
}

void VelorinApp::open_download_folder() {
    sidebar_->downloads().open_download_folder();
}

void VelorinApp::connect_contact(const PairInvite& urls, const std::string& contact_id,
                                 const nlohmann::json& sealed_contact) {
    _connect_invite(urls, "contact", contact_id, sealed_contact);
}

// The one way out for both the tray's Quit and the window's close button. It saves the settings,
// leaves the session and closes the window, and closed() is emitted once at the end.
void VelorinApp::_close() {
    if (closed_) {
        return;
    }
    // Set first because close() below sends a close event, whose handler calls _close again. That
    // inner call returns at the check above.
    closed_ = true;
    pump_timer_.stop();
    // A failed save is shown in a dialog, as the chat log is about to disappear, and the closing
    // then carries on.
    try {
        remember_settings();
    } catch (const std::exception& error) {
        dialogs_->error(this, QString::fromUtf8(APP_NAME),
                        QStringLiteral("The settings could not be saved: ") +
                            QString::fromStdString(error.what()));
    }
    // The session pointer is empty when no session is running, and then there is no peer to tell.
    if (auto running = shared_->session()) {
        // Tells a peer of this version, waiting a second at most.
        running->leave();
    }
    close();
    emit closed();
}

void VelorinApp::closeEvent(QCloseEvent* event) {
    // The window goes to the tray only if nothing is ending it already, the setting is on and a
    // tray is available. If one of these fails, the close is real. Ignoring the event is what
    // keeps Qt from closing the window.
    if (!closed_ && !quitting_ && sidebar_->settings().keep_in_tray() && tray_->available()) {
        event->ignore();
        _hide_to_tray();
        return;
    }
    _close();
    event->accept();
}

}  // namespace velorin
