// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QPalette>

namespace velorin {

// The window's colours as a whole palette, for the application: message boxes, prompts and
// file dialogs are windows of their own and take the application's palette, not the window's.
QPalette dark_palette();

}  // namespace velorin
