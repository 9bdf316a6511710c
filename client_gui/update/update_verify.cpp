// SPDX-License-Identifier: Apache-2.0
#include "client_gui/update/update_verify.hpp"

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

#include "client_gui/logic/user_text.hpp"
#include "velorin/common/c_handle.hpp"
#include "velorin/common/lenient_json.hpp"
#include "velorin/common/version.hpp"
#include "velorin/crypto/crypto.hpp"

#ifndef VELORIN_UPDATE_PUBLIC_KEY
#define VELORIN_UPDATE_PUBLIC_KEY ""
#endif

namespace velorin {

// The header's extern declaration makes this visible to other sources; a namespace-level const
// alone would stay private to this one.
const char* const UPDATE_PUBLIC_KEY = VELORIN_UPDATE_PUBLIC_KEY;

namespace {

// Decoded lengths are compared with these two sizes before OpenSSL reads the bytes.
constexpr std::size_t ED25519_KEY_BYTES = 32;
constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// The dotted parts as numbers; none when no part holds a digit. Parts saturate rather than
// overflow, so an absurdly long part still compares as large.
std::optional<std::vector<std::uint64_t>> _version_parts(std::string_view version) {
    std::vector<std::uint64_t> parts;
    bool any_digit = false;
    std::size_t start = 0;
    // The "<=" lets a trailing dot yield one more part, so "1." gives 1 and 0. It also gives an
    // empty version a single part of 0, which is then rejected for having no digit.
    while (start <= version.size()) {
        const std::size_t dot = std::min(version.find('.', start), version.size());
        std::uint64_t value = 0;
        // Only digits at the start of a part count: "3-rc1" gives 3, while "rc1" gives 0 and
        // leaves any_digit unset. The cast is needed because isdigit is undefined for negative
        // char values.
        for (std::size_t at = start;
             at < dot && std::isdigit(static_cast<unsigned char>(version[at])); ++at) {
            any_digit = true;
            const std::uint64_t digit = static_cast<std::uint64_t>(version[at] - '0');
            // The limit is tested before multiplying, since the product itself could wrap.
            // 1844674407370955161 followed by 5 just fits; followed by 6 it becomes UINT64_MAX,
            // and further digits keep it there.
            value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
        }
        parts.push_back(value);
        start = dot + 1;
    }
    if (!any_digit) {
        return std::nullopt;
    }
    return parts;
}

// Text that cannot be decoded comes back empty, so the callers' length checks reject it along with
// keys and signatures of the wrong size.
Bytes _decoded_or_empty(std::string_view text) {
    try {
        return b64d(text);
    } catch (const std::exception&) {
        return {};
    }
}

void _verify_signature(ByteView data, const nlohmann::json& manifest, std::string_view public_key) {
    const Bytes key = _decoded_or_empty(public_key);
    // Tested before the signature, so that an unusable key is reported as a problem of the build
    // and not of the download.
    if (key.size() != ED25519_KEY_BYTES) {
        throw std::runtime_error("The update signing key of this build is not valid.");
    }
    const std::string signature_text = member_text(manifest, "signature");
    if (signature_text.empty()) {
        throw std::runtime_error("Downloaded update is not signed.");
    }
    const Bytes signature = _decoded_or_empty(signature_text);
    // A failed allocation or a refused key leaves a null handle, which is tested in the condition
    // below.
    CHandle<EVP_PKEY, EVP_PKEY_free> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    CHandle<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    // The order matters: each call runs only once the size and both handles have passed. Ed25519
    // takes no separate digest, hence the null arguments, and the data is verified in one call.
    // OpenSSL reports failure as 0 or a negative number, so only exactly 1 counts as verified.
    const bool verified =
        signature.size() == ED25519_SIGNATURE_BYTES && pkey && context &&
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
        EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(),
                         data.size()) == 1;
    if (!verified) {
        throw std::runtime_error("Downloaded update signature did not verify.");
    }
}

}  // namespace

bool version_is_newer(std::string_view candidate, std::string_view current) {
    const auto newer = _version_parts(candidate);
    const auto older = _version_parts(current);
    // The candidate is tested first, so two versions without numbers do not count as an update.
    if (!newer) {
        return false;
    }
    if (!older) {
        return true;
    }
    // Running to the longer length makes "1.2" and "1.2.0" equal, while "1.2.1" is newer than
    // both.
    const std::size_t count = std::max(newer->size(), older->size());
    for (std::size_t index = 0; index < count; ++index) {
        const std::uint64_t a = index < newer->size() ? (*newer)[index] : 0;
        const std::uint64_t b = index < older->size() ? (*older)[index] : 0;
        // The first differing part decides, as numbers and not as text: "1.10" is newer than
        // "1.9".
        if (a != b) {
            return a > b;
        }
    }
    return false;
}

bool update_offered(const nlohmann::json& manifest) {
    // Both conditions are needed: the service's flag alone cannot offer the installed version or
    // an older one.
    return !is_empty_like(json_member(manifest, "update_available")) &&
           version_is_newer(member_text(manifest, "latest_version"), APP_VERSION);
}

void verify_update(ByteView data, const nlohmann::json& manifest, std::string_view public_key) {
    const std::string published = ascii_lower(member_text(manifest, "sha256"));
    // A manifest without a hash is refused just like a wrong hash. The published text is
    // lower-cased first because the comparison is by exact characters.
    if (published.empty() || published != hex_encode(sha256(data))) {
        throw std::runtime_error("Downloaded update did not match the published hash.");
    }
    // The hash only ties the data to the manifest; the signature ties it to the holder of the
    // signing key. With an empty key the hash is the whole check.
    if (!public_key.empty()) {
        _verify_signature(data, manifest, public_key);
    }
}

}  // namespace velorin
