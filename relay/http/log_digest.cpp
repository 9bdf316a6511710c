// SPDX-License-Identifier: Apache-2.0
#include "relay/http/log_digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace velorin::relay::http {
namespace {

// Rewrites session paths for the log: loggable_path() cuts out the ID and LogDigest replaces it
// with a truncated HMAC-SHA256. The day's key is shared state, swapped under the mutex when a call
// falls on another UTC day.
constexpr std::string_view SESSIONS_PREFIX = "/v1/sessions/";
constexpr std::size_t DIGEST_BYTES = 8;

LogDigest::Key _random_key() {
    LogDigest::Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        throw std::runtime_error("the system's random source failed");
    }
    return key;
}

std::int64_t _utc_day(std::chrono::system_clock::time_point now) {
    return std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
}

}  // namespace

LogDigest::LogDigest(std::function<Key()> fresh_key)
    : fresh_key_(fresh_key ? std::move(fresh_key) : _random_key) {}

std::string LogDigest::digest(std::string_view id, std::chrono::system_clock::time_point now) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_length = 0;
    {
        // Held through the HMAC as well, so no other thread replaces the key while it is being
        // read.
        const std::lock_guard lock(mutex_);
        const std::int64_t day = _utc_day(now);
        if (day != day_) {
            // The key comes before the day: if making it throws, day_ stays unchanged and the next
            // call tries again.
            key_ = fresh_key_();
            day_ = day;
        }
        HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
             reinterpret_cast<const unsigned char*>(id.data()), id.size(), mac.data(), &mac_length);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Only the first 8 bytes of the MAC are kept, high half first: 0x3f becomes "3f".
    for (std::size_t i = 0; i < DIGEST_BYTES; ++i) {
        out += hex[mac[i] >> 4];
        out += hex[mac[i] & 0xf];
    }
    return out;
}

std::string loggable_path(std::string_view path, LogDigest& digest,
                          std::chrono::system_clock::time_point now) {
    if (!path.starts_with(SESSIONS_PREFIX)) {
        return std::string(path);
    }
    const std::string_view rest = path.substr(SESSIONS_PREFIX.size());
    const std::size_t end = rest.find('/');
    // With "abc/x" `end` is 3 and the ID "abc"; without a slash `end` is npos and the ID is all of
    // `rest`.
    const std::string_view id = rest.substr(0, end);
    // "/v1/sessions/" and "/v1/sessions//x" hold no ID and stay unchanged.
    if (id.empty()) {
        return std::string(path);
    }
    std::string out(SESSIONS_PREFIX);
    out += '~';
    out += digest.digest(id, now);
    if (end != std::string_view::npos) {
        out += rest.substr(end);
    }
    return out;
}

}  // namespace velorin::relay::http
