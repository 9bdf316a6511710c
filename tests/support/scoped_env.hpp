// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>

namespace velorin::testing {

// Sets an environment variable (or unsets it, given nothing) for the lifetime of the object and
// restores the old state.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void _set(const std::optional<std::string>& value);

    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace velorin::testing
