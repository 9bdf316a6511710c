#pragma once

#include "cli/cli_options.hpp"

namespace velorin::cli {

// Runs one session as the options say and returns the process exit status: 0 when every
// --until condition held (or on SIGINT/SIGTERM when none was given), 1 when --timeout passed
// first or the session could not start.
int run_session(const SessionOptions& options);

// Installs SIGINT/SIGTERM handlers that make run_session stop and return.
void install_stop_signals();

}  // namespace velorin::cli
