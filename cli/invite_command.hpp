// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

namespace velorin::cli {

// `invite --api URL [--relay URL]`: prints a new relay invite made through the API service.
int run_invite_command(const std::vector<std::string>& args);

}  // namespace velorin::cli
