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
    if (EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != out.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return out;
}

}  // namespace

AccessPolicy::AccessPolicy(const std::string& host, const std::string& relay_key, bool open)
    : host_(host), loopback_(is_loopback_host(host)), open_(open), has_key_(!relay_key.empty()) {
    if (has_key_) {
        key_digest_ = _digest(relay_key);
    }
}

void AccessPolicy::set_token_validator(TokenValidator validator) {
    std::lock_guard lock(mutex_);
    validator_ = std::move(validator);
}

void AccessPolicy::check_exposure() const {
    std::lock_guard lock(mutex_);
    if (!loopback_ && !open_ && !has_key_ && !validator_) {
        throw std::runtime_error("refusing to serve " + host_ +
                                 " without access control: give --relay-key KEY, or --open to "
                                 "serve anyone who can reach it");
    }
}

bool AccessPolicy::key_matches(std::string_view key) const {
    const auto digest = _digest(key);
    return CRYPTO_memcmp(digest.data(), key_digest_.data(), digest.size()) == 0;
}

bool AccessPolicy::allows(const std::optional<std::string>& key,
                          const std::optional<std::string>& token,
                          const std::string& session_id) const {
    if (has_key_ && key && key_matches(*key)) {
        return true;
    }
    TokenValidator validator;
    {
        std::lock_guard lock(mutex_);
        validator = validator_;
    }
    if (validator && token && !token->empty() && validator(*token, session_id)) {
        return true;
    }
    // Without any credential configured, a loopback relay serves everyone on this machine.
    return open_ || (loopback_ && !has_key_ && !validator);
}

}  // namespace velorin::relay
