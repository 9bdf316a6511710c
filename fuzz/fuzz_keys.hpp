// SPDX-License-Identifier: Apache-2.0
#pragma once

// Fixed keys and names for the fuzz targets of the sealed formats, so that every input always
// means the same thing.

#include <array>
#include <cstdint>

#include "velorin/common/encoding.hpp"

namespace velorin::fuzz {

inline constexpr const char* SESSION_ID = "ABCDEFGHJK";
inline constexpr const char* SENDER = "MNPQRSTU";
inline constexpr const char* FILE_ID = "AAAAAAAAAAAAAAAAAAAAAA";

inline ByteView test_key() {
    static const std::array<std::uint8_t, 32> key = {
        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
        0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
        0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
    return key;
}

inline ByteView test_nonce() {
    static const std::array<std::uint8_t, 12> nonce = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5,
                                                       0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};
    return nonce;
}

}  // namespace velorin::fuzz
