// SPDX-License-Identifier: Apache-2.0
#pragma once

// velorin-relay and velorin-cli run as programs, as scripts and operators run them.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"

namespace velorin::testing {

// A velorin-relay process, started once it printed its URL (throws when it does not).
class RelayProgram : public ChildProcess {
  public:
    explicit RelayProgram(const std::vector<std::string>& arguments);
    const std::string& url() const { return url_; }
    int port() const;

  private:
    std::string url_;
};

std::string new_pairing_code();

// `velorin-cli session --relay URL --json --timeout 60 --no-direct` and `arguments`.
std::unique_ptr<ChildProcess> cli_session(const std::string& relay_url,
                                          const std::vector<std::string>& arguments);

// The events a --json run prints until it ends, each checked to be one JSON object.
std::vector<nlohmann::json> events_until_exit(ChildProcess& process);
std::vector<nlohmann::json> events_of_type(const std::vector<nlohmann::json>& events,
                                           const std::string& type);

}  // namespace velorin::testing
