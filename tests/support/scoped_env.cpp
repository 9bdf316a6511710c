// SPDX-License-Identifier: Apache-2.0
#include "support/scoped_env.hpp"

#include <cstdlib>

namespace velorin::testing {

// Saves the variable's old value as a copy before changing it, since setenv may invalidate
// getenv's pointer; an empty old_ makes the destructor unset it.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name))
        old_ = old;
    _set(value);
}

ScopedEnv::~ScopedEnv() {
    _set(old_);
}

void ScopedEnv::_set(const std::optional<std::string>& value) {
    if (value)
        ::setenv(name_, value->c_str(), 1);
    else
        ::unsetenv(name_);
}

}  // namespace velorin::testing
