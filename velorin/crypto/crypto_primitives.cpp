// SPDX-License-Identifier: Apache-2.0
#include "velorin/crypto/crypto_primitives.hpp"

#include <climits>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "velorin/common/c_handle.hpp"
#include "velorin/crypto/crypto.hpp"

namespace velorin {
namespace {

using CipherCtx = CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using KdfCtx = CHandle<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using MacCtx = CHandle<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using Pkey = CHandle<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// Reports failures inside OpenSSL as CryptoError. Arguments of the wrong size mostly throw
// std::invalid_argument instead, which lets a caller tell misuse from a failed operation.
[[noreturn]] void _fail(const char* what) {
    throw CryptoError(what);
}

// Algorithms are fetched once per process; fetched objects are immutable and shareable.
const EVP_CIPHER* _aes_256_gcm() {
    // A function-local static is initialized once even when several threads arrive together. A
    // failed fetch is stored as null, so later calls throw as well.
    static const CHandle<EVP_CIPHER, EVP_CIPHER_free> cipher(
        EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    if (!cipher) {
        _fail("AES-256-GCM is not available.");
    }
    return cipher.get();
}

EVP_KDF* _hkdf() {
    static const CHandle<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) {
        _fail("HKDF is not available.");
    }
    return kdf.get();
}

EVP_MAC* _hmac() {
    static const CHandle<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) {
        _fail("HMAC is not available.");
    }
    return mac.get();
}

void _check_key(ByteView key) {
    if (key.size() != detail::KEY_SIZE) {
        throw std::invalid_argument("Key must be 32 bytes.");
    }
}

// OpenSSL's random functions take an int length. Without this check a larger size would be
// narrowed to a wrong or negative count.
int _int_size(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw std::invalid_argument("Input is too large.");
    }
    return static_cast<int>(size);
}

// OSSL_PARAM wants non-const pointers even for inputs it only reads.
void* _param_data(ByteView bytes) {
    return const_cast<std::uint8_t*>(bytes.data());
}

CipherCtx _gcm_context(ByteView key, ByteView nonce, bool encrypt) {
    // EVP_CipherInit_ex2 gets bare pointers without lengths, so both sizes are checked first; a
    // shorter key or nonce would be read past its end.
    _check_key(key);
    if (nonce.size() != GCM_NONCE_SIZE) {
        throw std::invalid_argument("Nonce must be 12 bytes.");
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), _aes_256_gcm(), key.data(), nonce.data(),
                                   encrypt ? 1 : 0, nullptr) != 1) {
        _fail("Could not set up AES-256-GCM.");
    }
    return ctx;
}

// A null out feeds the bytes as AAD, which are authenticated but produce no output, so the written
// count is compared only when out is given. AAD has to go in before the plaintext or ciphertext.
bool _gcm_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, ByteView in) {
    if (in.empty()) {
        return true;
    }
    if (in.size() > static_cast<std::size_t>(INT_MAX)) {
        return false;  // far beyond any chunk or envelope; reported as a failed seal or open
    }
    int written = 0;
    return EVP_CipherUpdate(ctx, out, &written, in.data(), static_cast<int>(in.size())) == 1 &&
           (out == nullptr || written == static_cast<int>(in.size()));
}

Pkey _x25519_private(ByteView private_key) {
    _check_key(private_key);
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                          private_key.size()));
    if (!key) {
        _fail("Invalid private key.");
    }
    return key;
}

}  // namespace

namespace detail {

void fill_random(std::uint8_t* out, std::size_t size, bool secret) {
    // Returning early means that the null pointer of an empty buffer never reaches OpenSSL.
    if (size == 0) {
        return;
    }
    // RAND_priv_bytes draws from a separate generator, so output that becomes public does not come
    // from the one that makes private keys.
    const int ok =
        secret ? RAND_priv_bytes(out, _int_size(size)) : RAND_bytes(out, _int_size(size));
    if (ok != 1) {
        _fail("The random number generator failed.");
    }
}

// Runs extract and expand in one call, which is the default mode of OpenSSL's HKDF. The length may
// be at most 255 * 32 = 8160 bytes; beyond that the derivation fails and this throws.
SecureBytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    // An empty salt means HashLen zero bytes; HMAC pads short keys with zeros, so both agree.
    static const std::uint8_t zero_salt[32] = {};
    if (salt.empty()) {
        salt = ByteView(zero_salt, sizeof zero_salt);
    }
    KdfCtx ctx(EVP_KDF_CTX_new(_hkdf()));
    // A writable array because the parameter constructor takes a char pointer; the size 0 passed
    // with it makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    // The parameters only point at the caller's bytes, so these views must stay valid until
    // EVP_KDF_derive returns.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, _param_data(ikm), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, _param_data(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, _param_data(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    SecureBytes out(length);
    if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), length, params) != 1) {
        _fail("HKDF failed.");
    }
    return out;
}

Bytes hmac_sha256(ByteView key, ByteView data) {
    MacCtx ctx(EVP_MAC_CTX_new(_hmac()));
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(32);
    std::size_t written = 0;
    // The chain stops at the first failing step, and the null check comes first so that no step
    // sees a missing context. A digest of any length but 32 also counts as failure.
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
        _fail("HMAC-SHA256 failed.");
    }
    return out;
}

void gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out,
              std::uint8_t* tag) {
    CipherCtx ctx = _gcm_context(key, nonce, true);
    int final_len = 0;
    // The order is fixed: AAD, plaintext, final, and only then does the tag exist to be read. GCM
    // works as a stream, so the ciphertext is as long as the plaintext and the final step must add
    // nothing.
    if (!_gcm_update(ctx.get(), nullptr, aad) || !_gcm_update(ctx.get(), out, plaintext) ||
        EVP_EncryptFinal_ex(ctx.get(), out + plaintext.size(), &final_len) != 1 || final_len != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, GCM_TAG_SIZE, tag) != 1) {
        _fail("AES-256-GCM encryption failed.");
    }
}

// Returns false for a wrong tag, a tag of the wrong size or a failed cipher step, but throws for a
// key or nonce of the wrong size or a context that cannot be set up. Callers have to handle both.
bool gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
              std::uint8_t* out) {
    if (tag.size() != GCM_TAG_SIZE) {
        return false;
    }
    CipherCtx ctx = _gcm_context(key, nonce, false);
    int final_len = 0;
    // The tag must be set before EVP_DecryptFinal_ex, which is the step that compares it. By then
    // out already holds decrypted bytes, so they may be used only if this returns true.
    return _gcm_update(ctx.get(), nullptr, aad) && _gcm_update(ctx.get(), out, ciphertext) &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, GCM_TAG_SIZE,
                               const_cast<std::uint8_t*>(tag.data())) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), out + ciphertext.size(), &final_len) == 1 &&
           final_len == 0;
}

Bytes x25519_public_key(ByteView private_key) {
    Pkey key = _x25519_private(private_key);
    Bytes out(KEY_SIZE);
    // Passed in as the capacity and overwritten with the length written, hence the comparison with
    // KEY_SIZE afterwards.
    std::size_t size = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1 || size != KEY_SIZE) {
        _fail("Could not export the public key.");
    }
    return out;
}

SecureBytes x25519_shared_secret(ByteView private_key, ByteView peer_public_key) {
    Pkey own = _x25519_private(private_key);
    // A peer key of the wrong length gives a null handle here, which the combined check below
    // reports as a failed key agreement.
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(),
                                          peer_public_key.size()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    // Being a SecureBytes, the buffer is wiped even when a later step throws.
    SecureBytes secret(KEY_SIZE);
    std::size_t size = secret.size();
    // OpenSSL refuses a peer key that yields the all-zero secret (a small-order point).
    if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &size) != 1 || size != KEY_SIZE) {
        _fail("Key agreement failed.");
    }
    return secret;
}

}  // namespace detail

// Uses the ordinary generator, as secret keeps its default of false. Private keys are drawn by
// calling fill_random with secret set.
Bytes random_bytes(std::size_t size) {
    Bytes out(size);
    detail::fill_random(out.data(), size);
    return out;
}

}  // namespace velorin
