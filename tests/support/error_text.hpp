// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <string>

namespace velorin::testing {

// The message of the `Error` that `call` throws, or "(nothing thrown)" when it returns.
template <typename Error>
std::string error_text_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    return "(nothing thrown)";
}

}  // namespace velorin::testing
