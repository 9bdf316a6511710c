// SPDX-License-Identifier: Apache-2.0
#pragma once

// Test-only fault injection: matching requests get a delay and/or an error status.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay/relay_server.hpp"

namespace velorin::relay {

class FaultInjector {
  public:
    void add(FaultRule rule);
    void clear();
    // The first rule that matches and has uses left, with one use taken.
    std::optional<FaultRule> take(const std::string& method, const std::string& path);

  private:
    std::mutex mutex_;
    std::vector<FaultRule> rules_;
};

// How many requests of each method are being served at once, and the most there ever were.
class ChunkRequestGauge {
  public:
    void began(const std::string& method);
    void ended(const std::string& method);
    std::size_t most_at_once(const std::string& method) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> now_;
    std::map<std::string, std::size_t> most_;
};

}  // namespace velorin::relay
