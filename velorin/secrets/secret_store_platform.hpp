// SPDX-License-Identifier: Apache-2.0
#pragma once

// The seam of velorin/secrets between its portable part and the per-platform files
// (secret_store_win.cpp on Windows, secret_store_posix.cpp elsewhere). Not for other folders.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "velorin/common/encoding.hpp"
#include "velorin/crypto/secure_bytes.hpp"

namespace velorin::detail {

// The per-user key of the non-Windows forms (AES-256).
inline constexpr std::size_t SECRET_KEY_SIZE = 32;

// The whole protected text (prefix included) of non-empty UTF-8 bytes.
std::string platform_protect(ByteView data);

// The bytes of a value carrying one of the platform's prefixes ("dpapi:" on every platform:
// outside Windows it fails), or no value when the prefix is not one of them.
std::optional<Bytes> platform_unprotect(std::string_view value);

#ifdef VELORIN_HAVE_LIBSECRET
// The Secret Service's key, made and stored on first use. No value when the service cannot take
// it within a few seconds without asking the user (none answers, the default keyring is locked
// or missing, it prompts or stays silent): the caller then uses the key file.
std::optional<SecureBytes> keyring_key_for_writing();

// The stored key. Throws SecretStoreError when it is missing or the service does not give it
// (the user may be asked to unlock the keyring; the wait is bounded).
SecureBytes keyring_key_for_reading();
#endif

}  // namespace velorin::detail
