// SPDX-License-Identifier: Apache-2.0
#pragma once

// std::unique_ptr for the handles of C libraries: a CHandle<EVP_PKEY, EVP_PKEY_free> frees its
// object with EVP_PKEY_free when it goes away, a FileHandle closes its stdio file.

#include <cstdio>
#include <memory>

namespace velorin {

template <auto Free>
struct CFree {
    template <typename T>
    void operator()(T* handle) const {
        Free(handle);
    }
};

template <typename T, auto Free>
using CHandle = std::unique_ptr<T, CFree<Free>>;

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileClose>;

}  // namespace velorin
