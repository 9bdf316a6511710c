// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "velorin/files/safe_filename.hpp"

namespace velorin::detail {

NameLimit name_limit(const std::filesystem::path& folder) {
    // A name takes up to 255 UTF-16 units, and without the long-path prefix, which not every
    // program that later opens the file understands, the whole path takes MAX_PATH - 1.
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    std::wstring text = error ? folder.native() : absolute.native();
    while (!text.empty() && (text.back() == L'\\' || text.back() == L'/')) {
        text.pop_back();
    }
    const std::size_t used = text.size() + 1;  // the folder and one separator
    const std::size_t room = used < MAX_PATH - 1 ? MAX_PATH - 1 - used : 0;
    return {SIZE_MAX, std::min<std::size_t>(255, room)};
}

}  // namespace velorin::detail
