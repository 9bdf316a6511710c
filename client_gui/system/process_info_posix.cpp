// SPDX-License-Identifier: Apache-2.0
#include "client_gui/system/process_info.hpp"

#include <unistd.h>

#include <system_error>

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <vector>
#endif

namespace velorin {

std::filesystem::path current_executable_path() {
    std::error_code error;
#ifdef __APPLE__
    std::uint32_t size = 0;
    // With no room given, this call fails but stores the needed length in size, which then sizes
    // the buffer for the second call.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0)
        return {};
    // The loader's path may hold links or dot parts, which canonical resolves.
    std::filesystem::path path = std::filesystem::canonical(buffer.data(), error);
#else
    // The kernel's link already names the executable by its absolute path, so one read is enough.
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
#endif
    return error ? std::filesystem::path() : path;
}

std::uint64_t current_process_id() {
    return static_cast<std::uint64_t>(getpid());
}

}  // namespace velorin
