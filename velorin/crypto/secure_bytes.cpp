// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <utility>

#include <openssl/crypto.h>

#include "velorin/crypto/secure_bytes.hpp"

namespace velorin {

// Holds key bytes in an owned heap block that is wiped before it is released. Copying allocates a
// separate block and moving hands the block over, leaving the source empty with size 0. Assignment
// and destruction both go through _wipe, and an empty buffer has a null pointer.
SecureBytes::SecureBytes(std::size_t size)
    : data_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size) {}

SecureBytes::SecureBytes(ByteView bytes) : SecureBytes(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), data_.get());
}

SecureBytes::SecureBytes(const SecureBytes& other) : SecureBytes(other.view()) {}

SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecureBytes& SecureBytes::operator=(const SecureBytes& other) {
    if (this != &other) {
        // The copy is made first, so if allocation throws, the old contents are still intact.
        SecureBytes copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
    if (this != &other) {
        _wipe();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecureBytes::~SecureBytes() {
    _wipe();
}

bool SecureBytes::operator==(const SecureBytes& other) const {
    return size_ == other.size_ &&
           (size_ == 0 || CRYPTO_memcmp(data_.get(), other.data_.get(), size_) == 0);
}

void SecureBytes::_wipe() noexcept {
    if (data_) {
        // Must run before the reset, while pointer and size are still valid. Unlike a plain memset
        // before a free, OPENSSL_cleanse is not optimized away.
        OPENSSL_cleanse(data_.get(), size_);
    }
    data_.reset();
    size_ = 0;
}

}  // namespace velorin
