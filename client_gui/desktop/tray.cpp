// SPDX-License-Identifier: Apache-2.0
#include "client_gui/desktop/tray.hpp"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

namespace velorin {
namespace {

// Puts an icon with a menu into the system tray and turns clicks on the icon, its menu and its
// balloons into calls of on_show and on_quit. The constructor builds everything or, without a
// tray, nothing; a null icon_ then makes the other methods do nothing. The callbacks are looked up
// at each click, so they may be set or replaced after construction, and an empty one is skipped.
class QtTray final : public Tray {
  public:
    explicit QtTray(const QIcon& icon) {
        // Asked once, so a tray that appears later is not picked up by this object.
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            return;
        }
        icon_ = std::make_unique<QSystemTrayIcon>(icon);
        menu_ = std::make_unique<QMenu>();
        QAction* show = menu_->addAction(QStringLiteral("Show Velorin Transfer"));
        menu_->addSeparator();
        state_ = menu_->addAction(QStringLiteral("Offline"));
        // Disabled because the entry is a line to read, not a command.
        state_->setEnabled(false);
        menu_->addSeparator();
        QAction* quit = menu_->addAction(QStringLiteral("Quit"));
        QObject::connect(show, &QAction::triggered, menu_.get(), [this] { _show(); });
        QObject::connect(quit, &QAction::triggered, menu_.get(), [this] {
            if (on_quit) {
                on_quit();
            }
        });
        QObject::connect(
            icon_.get(), &QSystemTrayIcon::activated, menu_.get(),
            [this](QSystemTrayIcon::ActivationReason reason) {
                // A double click may report both reasons, so on_show can run twice in a row.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    _show();
                }
            });
        QObject::connect(icon_.get(), &QSystemTrayIcon::messageClicked, menu_.get(),
                         [this] { _show(); });
        // The icon does not take ownership of the menu, hence the separate owner menu_.
        icon_->setContextMenu(menu_.get());
        set_state(QStringLiteral("Offline"));
        icon_->show();
    }

    bool available() const override { return icon_ != nullptr; }

    void set_state(const QString& state) override {
        if (!icon_) {
            return;
        }
        state_->setText(state);
        icon_->setToolTip(QStringLiteral("Velorin Transfer: ") + state);
    }

    void notify(const AttentionNote& note) override {
        if (icon_) {
            // The time is in milliseconds, and the desktop may disregard it.
            icon_->showMessage(note.title, note.body, QSystemTrayIcon::Information, 6000);
        }
    }

  private:
    void _show() {
        if (on_show) {
            on_show();
        }
    }

    // The menu outlives the icon that shows it.
    std::unique_ptr<QMenu> menu_;
    // Stays declared after menu_: members are destroyed in reverse order, so the icon goes first.
    std::unique_ptr<QSystemTrayIcon> icon_;
    // Owned by menu_; null without a tray, so it is used only after icon_ has been checked.
    QAction* state_ = nullptr;
};

}  // namespace

std::shared_ptr<Tray> make_qt_tray(const QIcon& icon) {
    return std::make_shared<QtTray>(icon);
}

}  // namespace velorin
