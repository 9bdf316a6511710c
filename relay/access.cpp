// SPDX-License-Identifier: Apache-2.0
#include "relay/access.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "relay/validation.hpp"

namespace velorin::relay {
namespace {

// Comparing digests keeps the comparison constant-time whatever the length of the guess.
std::array<unsigned char, 32> _digest(std::string_view text) {
    std::array<unsigned char, 32> out{};
    unsigned int length = 0;
    // EVP_Digest returns 1 on success; the length test confirms that all 32 bytes were filled
    // before any comparison uses them.
    if (EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != out.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return out;
}

}  // namespace

KeyDigest::KeyDigest(std::string_view key) : digest_(_digest(key)) {}

bool KeyDigest::matches(std::string_view guess) const {
    const auto digest = _digest(guess);
    return CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
}

AccessPolicy::AccessPolicy(const std::string& host, const std::string& relay_key, bool open)
    : host_(host), loopback_(is_loopback_host(host)), open_(open) {
    // An empty key leaves key_ unset; a stored digest of it would match an empty guess.
    if (!relay_key.empty()) {
        key_.emplace(relay_key);
    }
}

void AccessPolicy::set_token_validator(TokenValidator validator) {
    std::lock_guard lock(mutex_);
    validator_ = std::move(validator);
}

void AccessPolicy::check_exposure() const {
    std::lock_guard lock(mutex_);
    // Any one of the four is enough to serve, so a validator that is to count here must be
    // installed before this call.
    if (!loopback_ && !open_ && !key_ && !validator_) {
        throw std::runtime_error("refusing to serve " + host_ +
                                 " without access control: give --relay-key KEY, or --open to "
                                 "serve anyone who can reach it");
    }
}

bool AccessPolicy::allows(const std::optional<std::string>& key,
                          const std::optional<std::string>& token,
                          const std::string& session_id) const {
    // A wrong key does not deny by itself: the token and the open rules are still tried. key_ is
    // set only in the constructor, so reading it takes no lock.
    if (key_ && key && key_->matches(*key)) {
        return true;
    }
    // Copied under the lock and called outside it, so a slow validator holds up neither
    // set_token_validator nor other callers; the final rule judges the same copy.
    TokenValidator validator;
    {
        std::lock_guard lock(mutex_);
        validator = validator_;
    }
    if (validator && token && !token->empty() && validator(*token, session_id)) {
        return true;
    }
    // Without any credential configured, a loopback relay serves everyone on this machine.
    return open_ || (loopback_ && !key_ && !validator);
}

}  // namespace velorin::relay
