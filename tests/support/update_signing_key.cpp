// SPDX-License-Identifier: Apache-2.0
#include "support/update_signing_key.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "velorin/common/c_handle.hpp"

namespace velorin::testing {
// Creates a new Ed25519 key pair on every call, leaving the private key in a PEM file for a signer
// to load and returning the raw public key, which the verifying function takes to check an encoded
// signature.
UpdateSigningKey make_update_signing_key(const std::filesystem::path& folder) {
    CHandle<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) {
        throw std::runtime_error("Ed25519 key generation failed");
    }
    UpdateSigningKey result{folder / "update-signing.pem", Bytes(32)};
    std::size_t length = result.public_key.size();
    // The length goes in as the buffer's capacity and comes back as the number of bytes written.
    if (EVP_PKEY_get_raw_public_key(key.get(), result.public_key.data(), &length) != 1 ||
        length != 32) {
        throw std::runtime_error("Ed25519 public key export failed");
    }
    FileHandle out(std::fopen(result.private_key_file.c_str(), "wb"));
    // Without a cipher the PEM is written unencrypted, so no passphrase is needed to load it.
    if (!out ||
        PEM_write_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("cannot write " + result.private_key_file.string());
    }
    return result;
}

bool verify_update_signature(ByteView public_key, ByteView data, const std::string& signature) {
    const Bytes raw = b64d(signature);
    CHandle<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    CHandle<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    // A public key of the wrong length leaves the key null and ends here as false. Ed25519 does
    // its own hashing, so no digest is named and the data goes in with one call. Comparing with 1
    // matters because OpenSSL may report errors as negative values, which would otherwise read as
    // true.
    return key && context &&
           EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), raw.data(), raw.size(), data.data(), data.size()) == 1;
}

}  // namespace velorin::testing
