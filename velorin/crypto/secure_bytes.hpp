// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "velorin/common/encoding.hpp"

namespace velorin {

// A fixed-size buffer for key material: it never reallocates (so no stale copies are left
// behind) and wipes its bytes when it is destroyed or overwritten.
class SecureBytes {
  public:
    SecureBytes() = default;
    explicit SecureBytes(std::size_t size);  // zero-filled
    explicit SecureBytes(ByteView bytes);
    SecureBytes(const SecureBytes& other);
    SecureBytes(SecureBytes&& other) noexcept;
    SecureBytes& operator=(const SecureBytes& other);
    SecureBytes& operator=(SecureBytes&& other) noexcept;
    ~SecureBytes();

    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    ByteView view() const { return {data_.get(), size_}; }
    operator ByteView() const { return view(); }  // NOLINT: keys pass where bytes are read

    // Constant-time comparison of equally long buffers.
    bool operator==(const SecureBytes& other) const;

  private:
    void _wipe() noexcept;

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

}  // namespace velorin
