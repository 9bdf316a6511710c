// SPDX-License-Identifier: Apache-2.0
#include <memory>

#include <openssl/evp.h>

#include "velorin/common/c_handle.hpp"
#include "velorin/crypto/crypto.hpp"

namespace velorin {
namespace {

// Computes SHA-256 through OpenSSL, in one call or piece by piece. The algorithm is fetched on
// first use and shared; if that fetch fails, the null result is kept and later calls throw too. A
// Sha256 object is good for one digest: finish releases its state, as does moving from it, and a
// later update or finish then throws CryptoError.
const EVP_MD* _sha256_md() {
    static const CHandle<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!md) {
        throw CryptoError("SHA-256 is not available.");
    }
    return md.get();
}

}  // namespace

Bytes sha256(ByteView data) {
    Bytes out(32);
    if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, _sha256_md(), nullptr) != 1) {
        throw CryptoError("SHA-256 failed.");
    }
    return out;
}

struct Sha256::State {
    CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->ctx || EVP_DigestInit_ex2(state_->ctx.get(), _sha256_md(), nullptr) != 1) {
        throw CryptoError("SHA-256 failed.");
    }
}

// Defaulted here rather than in the header because destroying the state needs the complete State
// type.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;

void Sha256::update(ByteView data) {
    if (!state_ || EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) {
        throw CryptoError("SHA-256 failed.");
    }
}

Bytes Sha256::finish() {
    Bytes out(32);
    unsigned int size = 0;
    if (!state_ || EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &size) != 1 || size != 32) {
        throw CryptoError("SHA-256 failed.");
    }
    // Dropping the context makes further use fail instead of hashing on from a finalized state.
    state_.reset();
    return out;
}

std::string Sha256::hex_digest() {
    return hex_encode(finish());
}

}  // namespace velorin
