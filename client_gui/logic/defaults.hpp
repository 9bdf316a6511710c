// SPDX-License-Identifier: Apache-2.0
#pragma once

// Base URLs of the operator's relay and API service, fixed when the program is built; they stand
// in wherever the settings or a field leave a URL empty.
namespace velorin {

extern const char* const DEFAULT_RELAY;
extern const char* const DEFAULT_API;

}  // namespace velorin
