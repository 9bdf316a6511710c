// SPDX-License-Identifier: Apache-2.0
#pragma once

// Stand-in for the one libcrypto call the secret store makes (see ../README.md).

#include <cstddef>

inline void OPENSSL_cleanse(void* memory, std::size_t size) {
    // Volatile stores, so the wipe of a buffer about to be freed is not optimised away.
    auto* bytes = static_cast<volatile unsigned char*>(memory);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = 0;
}
