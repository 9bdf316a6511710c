// SPDX-License-Identifier: Apache-2.0
#include "client_gui/window/app_palette.hpp"

#include <QColor>

#include "client_gui/window/palette.hpp"

namespace velorin {

// Builds one QPalette in two passes. The first gives each named role the same colour for active,
// inactive and disabled widgets, and the second replaces three text colours for disabled widgets
// only. Roles not named here keep what a default-constructed QPalette holds.
QPalette dark_palette() {
    QPalette palette;
    const auto set = [&palette](QPalette::ColorRole role, const char* colour) {
        palette.setColor(role, QColor(colour));
    };
    set(QPalette::Window, BG);
    set(QPalette::WindowText, TEXT);
    set(QPalette::Base, INPUT);
    set(QPalette::AlternateBase, PANEL);
    set(QPalette::Text, TEXT);
    set(QPalette::PlaceholderText, MUTED);
    set(QPalette::Button, PANEL_ALT);
    set(QPalette::ButtonText, TEXT);
    set(QPalette::BrightText, TEXT);
    set(QPalette::Highlight, ACCENT);
    set(QPalette::HighlightedText, TEXT);
    set(QPalette::ToolTipBase, PANEL);
    set(QPalette::ToolTipText, TEXT);
    set(QPalette::Link, ACCENT);
    set(QPalette::LinkVisited, ACCENT_HOVER);
    set(QPalette::Light, PANEL_ALT);
    set(QPalette::Midlight, BORDER);
    set(QPalette::Mid, BORDER);
    set(QPalette::Dark, SIDEBAR);
    set(QPalette::Shadow, SIDEBAR);
    // The same grey as the window's disabled buttons.
    const QColor disabled_text(QStringLiteral("#80848e"));
    // Has to follow the calls above: setColor without a group writes the disabled group too, so an
    // earlier grey would be overwritten by TEXT.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabled_text);
    }
    return palette;
}

}  // namespace velorin
