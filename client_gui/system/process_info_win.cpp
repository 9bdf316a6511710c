// SPDX-License-Identifier: Apache-2.0
#include "client_gui/system/process_info.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <system_error>

namespace velorin {

std::filesystem::path current_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        // Zero means the call failed, and this is the one way the result becomes empty.
        if (length == 0)
            return {};
        // A name that does not fit returns the full buffer size, so only a smaller length proves
        // it complete. The buffer grows from 260 to 520 to 1040 characters and so on.
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);  // the name was cut short
    }
    std::error_code error;
    std::filesystem::path path = std::filesystem::canonical(buffer, error);
    // When links cannot be resolved, the unresolved name is still returned.
    return error ? std::filesystem::path(buffer) : path;
}

std::uint64_t current_process_id() {
    return GetCurrentProcessId();
}

}  // namespace velorin
