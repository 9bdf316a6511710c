// SPDX-License-Identifier: Apache-2.0
#pragma once

// The program's icon in the desktop's system tray, where the desktop has one: its menu shows the
// window, tells the peer's state and quits, and its balloons tell of chats and files that arrive
// while the window is hidden or in the background.

#include <functional>
#include <memory>

#include <QIcon>
#include <QString>

#include "client_gui/desktop/attention.hpp"

namespace velorin {

class Tray {
  public:
    virtual ~Tray() = default;

    // Whether the desktop has a system tray; without one nothing is shown and the window cannot
    // be hidden into it.
    virtual bool available() const = 0;
    // The state line of the menu and the icon's tooltip ("Paired with Alice", "Offline").
    virtual void set_state(const QString& state) = 0;
    // A short balloon; clicking it shows the window.
    virtual void notify(const AttentionNote& note) = 0;

    // Set by the window: the menu's "Show Velorin Transfer" (and a click on the icon or a
    // balloon), and its "Quit".
    std::function<void()> on_show;
    std::function<void()> on_quit;
};

std::shared_ptr<Tray> make_qt_tray(const QIcon& icon);

}  // namespace velorin
