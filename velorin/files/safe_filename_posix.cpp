// SPDX-License-Identifier: Apache-2.0
#include <cstdint>

#include "velorin/files/safe_filename.hpp"

namespace velorin::detail {

NameLimit name_limit(const std::filesystem::path&) {
    // The usual file systems of Linux, macOS and the BSDs take names of up to 255 bytes; the
    // length of the whole path is not limited in practice.
    return {255, SIZE_MAX};
}

}  // namespace velorin::detail
