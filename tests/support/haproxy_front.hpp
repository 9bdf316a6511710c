// SPDX-License-Identifier: Apache-2.0
#pragma once

// HAProxy run with the relay's example configuration in front of two relays, its front on a
// free port, and its stats socket beside it, which counts what it forwarded and what failed.

#include <map>
#include <memory>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace velorin::testing {

class HaproxyFront {
  public:
    // `relay_1` and `relay_2` are URLs; started once the front answers /health (throws when it
    // does not).
    HaproxyFront(const std::string& relay_1, const std::string& relay_2);
    const std::string& url() const { return url_; }

    // One row of the stats, by proxy ("velorin", "relays") and server ("FRONTEND", "BACKEND",
    // "relay1", ...): column name to value. Empty when the stats socket did not answer.
    std::map<std::string, std::string> stats(const std::string& proxy,
                                             const std::string& server) const;

  private:
    bool _answers() const;

    TempDir folder_;
    std::unique_ptr<ChildProcess> process_;
    std::string url_;
    int stats_port_ = 0;
};

}  // namespace velorin::testing
