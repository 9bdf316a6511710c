// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "cli/cli_options.hpp"

namespace velorin::cli {

// Runs one session as the options say and returns the process exit status: 0 when every
// --until condition held or on SIGINT/SIGTERM, 1 when --timeout passed first, the session could
// not start, a file of --until-sent could not be sent or (receive) a download failed.
int run_session(const SessionOptions& options);

// Installs SIGINT/SIGTERM handlers that make run_session stop and return.
void install_stop_signals();

}  // namespace velorin::cli
