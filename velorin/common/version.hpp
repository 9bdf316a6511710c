// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace velorin {

// Gives the program's name, version, platform and protocol number as compile-time constants.
inline constexpr const char* APP_NAME = "Velorin Transfer";
inline constexpr const char* APP_VERSION = "0.2.9";
inline constexpr const char* APP_PLATFORM = "windows";
inline constexpr int PROTOCOL_VERSION = 1;

}  // namespace velorin
