// SPDX-License-Identifier: Apache-2.0
#include "velorin/secrets/secret_store.hpp"

#include <openssl/crypto.h>

#include "velorin/common/encoding.hpp"
#include "velorin/secrets/secret_store_platform.hpp"

namespace velorin {
namespace {

// The opened bytes as text; the buffer is wiped either way.
std::string _take_text(Bytes bytes) {
    // The copy has to come before the wipe. The wipe in turn comes before the check, so the
    // throwing path leaves no opened bytes behind.
    std::string text(as_text(bytes));
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!is_valid_utf8(text)) {
        // Unwinding would free this copy without clearing it.
        OPENSSL_cleanse(text.data(), text.size());
        throw SecretStoreError("The saved secret is damaged: it is not valid text.");
    }
    return text;
}

}  // namespace

std::string protect_secret(std::string_view text) {
    // The platform part takes only non-empty bytes; an empty secret is stored as empty text, which
    // unprotect_secret maps back.
    if (text.empty())
        return {};
    return detail::platform_protect(as_bytes(text));
}

std::string unprotect_secret(std::string_view value) {
    if (value.empty())
        return {};
    // This form is decoded here on every platform, without a key; other values go to the platform
    // part.
    if (value.starts_with(BASE64_PREFIX)) {
        Bytes decoded;
        try {
            decoded = b64d(value.substr(BASE64_PREFIX.size()));
        } catch (const DecodeError&) {
            throw SecretStoreError("The saved secret is damaged: it is not valid base64.");
        }
        return _take_text(std::move(decoded));
    }
    std::optional<Bytes> opened = detail::platform_unprotect(value);
    // No value means an unrecognised prefix, which reads as an empty secret.
    if (!opened)
        return {};
    return _take_text(std::move(*opened));
}

}  // namespace velorin
