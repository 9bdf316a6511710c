// SPDX-License-Identifier: Apache-2.0
#include "client_gui/logic/defaults.hpp"

namespace velorin {

// Defines both constants from macros that the build has to supply.
const char* const DEFAULT_RELAY = VELORIN_DEFAULT_RELAY;
const char* const DEFAULT_API = VELORIN_DEFAULT_API;

}  // namespace velorin
