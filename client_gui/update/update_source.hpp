// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

// Where the program's own updates come from. Whoever builds or runs the program decides it; the
// API service field, invites, contacts and service answers never do, since whoever names the
// update source names the code this program installs.
namespace velorin {

// The update source's base URL: the environment variable VELORIN_UPDATE_URL when it is set and
// not blank (tests and the local demo), otherwise the build setting VELORIN_UPDATE_URL,
// otherwise DEFAULT_API. Blanks around it are dropped.
std::string update_source_url();

}  // namespace velorin
