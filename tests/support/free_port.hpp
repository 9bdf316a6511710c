// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace velorin::testing {

// A loopback TCP port that was free a moment ago, for programs that cannot pick their own;
// callers start on it and try another when it was taken meanwhile.
int free_loopback_port();

}  // namespace velorin::testing
