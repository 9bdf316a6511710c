#pragma once

// Test-only fault injection: matching requests get a delay and/or an error status.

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

}  // namespace velorin::relay
