// SPDX-License-Identifier: Apache-2.0
#pragma once

// The window's colours, as "#rrggbb" texts.
namespace velorin {

inline constexpr const char* BG = "#313338";            // window, main area and chat log
inline constexpr const char* SIDEBAR = "#1e1f22";       // sidebar, table headings, field labels
inline constexpr const char* PANEL = "#2b2d31";         // status line, drop zone, table bodies
inline constexpr const char* PANEL_ALT = "#383a40";     // secondary buttons, update button
inline constexpr const char* INPUT = "#1e1f22";         // entries, message input, check box
inline constexpr const char* TEXT = "#f2f3f5";          // normal text and text cursors
inline constexpr const char* MUTED = "#b5bac1";         // labels, offline status, system lines
inline constexpr const char* ACCENT = "#5865f2";        // primary buttons, selected rows
inline constexpr const char* ACCENT_HOVER = "#4752c4";  // pressed primary buttons
inline constexpr const char* GREEN = "#23a559";         // connected, update offered, file lines
inline constexpr const char* RED = "#f23f42";           // status after an error, error lines
inline constexpr const char* BORDER = "#3f4147";        // outlines of table boxes and the input

}  // namespace velorin
