// SPDX-License-Identifier: Apache-2.0
#include "relay/tokens.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "relay/validation.hpp"
#include "velorin/common/encoding.hpp"

namespace velorin::relay {
namespace {

// Issues and checks signed tokens, and loads or creates the secret that signs them. A token is an
// encoded JSON payload, a dot, and the encoded HMAC-SHA256 of the encoded payload.
// TokenSigner::issue builds one; TokenSigner::open recomputes the MAC with the same secret before
// it parses anything, so tokens stay valid across restarts only while load_or_create_token_secret
// finds the same file. open returns the expiry without comparing it with the clock, which leaves
// that to its caller.
constexpr std::size_t NONCE_BYTES = 12;
// A secret file is a few dozen bytes; anything far bigger is not one.
constexpr off_t MAX_SECRET_FILE_BYTES = 4096;

struct MacCtxFree {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// Owns one descriptor; the -1 of a failed open is held but not closed. Copying is deleted because
// two owners would close the same number twice, and the second close could hit a file opened in
// between.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now so that a failed close (a lost write) can be reported.
    bool close() {
        // Cleared before the close, so the destructor does not close the number again, even when
        // this close fails.
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

std::array<std::uint8_t, 32> _hmac_sha256(EVP_MAC* mac, ByteView key, std::string_view data) {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> context(EVP_MAC_CTX_new(mac));
    // A writable array, because the parameter constructor takes a non-const char pointer; the size
    // 0 given to it means "use strlen".
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    std::array<std::uint8_t, 32> out{};
    std::size_t length = 0;
    if (!context || EVP_MAC_init(context.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1 ||
        EVP_MAC_final(context.get(), out.data(), &length, out.size()) != 1 ||
        length != out.size()) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return out;
}

const char* _kind_name(TokenKind kind) {
    return kind == TokenKind::relay ? "relay" : "contact";
}

// Padding, dots and empty text all fail. open relies on this to refuse a token with a second dot,
// since it splits only at the first.
bool _is_b64url(std::string_view text) {
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return !text.empty();
}

std::runtime_error _file_error(const std::filesystem::path& path, const std::string& problem) {
    return std::runtime_error("token secret file " + path.string() + ": " + problem);
}

// The checks use fstat on the open descriptor, not the path, so they hold for the very file that
// is read even if the path is replaced meanwhile. The whole content is the secret, a trailing
// newline included.
SecureBytes _read_secret(int fd, const std::filesystem::path& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        throw _file_error(path, std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        throw _file_error(path, "not a regular file");
    }
    // Any group or other bit refuses the file: mode 0640 leaves 040 here, 0600 leaves 0.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw _file_error(path, "group or others may access it; make it mode 0600");
    }
    if (info.st_size < static_cast<off_t>(TOKEN_SECRET_BYTES) ||
        info.st_size > MAX_SECRET_FILE_BYTES) {
        throw _file_error(path, "must hold from " + std::to_string(TOKEN_SECRET_BYTES) + " to " +
                                    std::to_string(MAX_SECRET_FILE_BYTES) + " bytes");
    }
    SecureBytes secret(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < secret.size()) {
        // A read may return less than asked for, so `done` moves on until the buffer is full. A
        // result of 0 means the file shrank after fstat.
        const ssize_t got = ::read(fd, secret.data() + done, secret.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            throw _file_error(path, got == 0 ? "shorter than its size" : std::strerror(errno));
        }
        done += static_cast<std::size_t>(got);
    }
    return secret;
}

// Fills a newly created file. When this throws, load_or_create_token_secret removes the file.
SecureBytes _create_secret(int fd, const std::filesystem::path& path) {
    SecureBytes secret(TOKEN_SECRET_BYTES);
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
        throw std::runtime_error("the random generator failed");
    }
    std::size_t done = 0;
    while (done < secret.size()) {
        const ssize_t wrote = ::write(fd, secret.data() + done, secret.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            throw _file_error(path, std::strerror(errno));
        }
        done += static_cast<std::size_t>(wrote);
    }
    // Reports write errors that surface only when the data reaches the disk, before any token is
    // signed with this secret.
    if (::fsync(fd) != 0) {
        throw _file_error(path, std::strerror(errno));
    }
    return secret;
}

}  // namespace

// The HMAC algorithm is fetched once here and used again for each token.
TokenSigner::TokenSigner(SecureBytes secret)
    : secret_(std::move(secret)), hmac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free) {
    if (secret_.size() < TOKEN_SECRET_BYTES) {
        throw std::invalid_argument("token secret is too short");
    }
    if (!hmac_) {
        throw std::runtime_error("HMAC is not available");
    }
}

// The MAC covers the encoded text rather than the JSON, so open can check it without decoding.
std::string TokenSigner::_mac_text(std::string_view payload_text) const {
    const auto mac = _hmac_sha256(hmac_.get(), secret_.view(), payload_text);
    return b64e(mac);
}

std::string TokenSigner::issue(TokenKind kind, std::string_view session_id,
                               std::int64_t expires_at) const {
    // A nonce keeps two tokens issued in the same second for one session distinct.
    std::array<std::uint8_t, NONCE_BYTES> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        throw std::runtime_error("the random generator failed");
    }
    nlohmann::json payload = nlohmann::json::object();
    payload["exp"] = expires_at;
    payload["kind"] = _kind_name(kind);
    payload["nonce"] = b64e(nonce);
    payload["sid"] = std::string(session_id);
    const std::string payload_text = b64e(as_bytes(canonical_json(payload)));
    return payload_text + "." + _mac_text(payload_text);
}

// Every refusal gives nullopt without saying which check failed. `kind` is the kind the caller
// expects: a contact token opened as a relay token is refused, though its MAC is right.
std::optional<TokenClaims> TokenSigner::open(std::string_view token, TokenKind kind) const {
    if (token.size() > MAX_TOKEN_LENGTH) {
        return std::nullopt;
    }
    const auto dot = token.find('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view payload_text = token.substr(0, dot);
    const std::string_view mac_text = token.substr(dot + 1);
    if (!_is_b64url(payload_text) || !_is_b64url(mac_text)) {
        return std::nullopt;
    }
    const std::string expected = _mac_text(payload_text);
    // The sizes must match first, because CRYPTO_memcmp reads expected.size() bytes from both. Its
    // running time does not depend on where the bytes differ, so it does not tell how much of a
    // guessed MAC was right.
    if (mac_text.size() != expected.size() ||
        CRYPTO_memcmp(mac_text.data(), expected.data(), expected.size()) != 0) {
        return std::nullopt;
    }
    nlohmann::json payload;
    try {
        payload = nlohmann::json::parse(as_text(b64d(payload_text)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The order matters: contains comes before operator[], which would insert a missing key as
    // null, and the type checks come before get, which would throw. A payload whose "exp" is the
    // string "5" is refused here.
    if (!payload.is_object() || !payload.contains("kind") || !payload.contains("sid") ||
        !payload.contains("exp") || payload["kind"] != _kind_name(kind) ||
        !payload["sid"].is_string() || !payload["exp"].is_number_integer()) {
        return std::nullopt;
    }
    TokenClaims claims{kind, payload["sid"].get<std::string>(), payload["exp"].get<std::int64_t>()};
    if (!is_session_id(claims.session_id)) {
        return std::nullopt;
    }
    return claims;
}

SecureBytes load_or_create_token_secret(const std::filesystem::path& path) {
    // Two rounds: another process may create the file between the failed open and ours.
    for (int round = 0; round < 2; ++round) {
        // With O_NOFOLLOW a symbolic link as the last part of the path fails with ELOOP. Nothing
        // may come between this open and the tests below that could change errno.
        FileDescriptor existing(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (existing.get() >= 0) {
            return _read_secret(existing.get(), path);
        }
        if (errno == ELOOP) {
            throw _file_error(path, "is a symbolic link");
        }
        // Only a missing file leads on to creating one; any other failure, such as a denied
        // permission, must not.
        if (errno != ENOENT) {
            throw _file_error(path, std::strerror(errno));
        }
        // O_EXCL lets just one of several processes starting together create the file; the others
        // get EEXIST and read it in the next round. Mode 0600 is what _read_secret demands later.
        FileDescriptor created(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (created.get() < 0) {
            if (errno == EEXIST) {
                continue;
            }
            throw _file_error(path, std::strerror(errno));
        }
        try {
            SecureBytes secret = _create_secret(created.get(), path);
            if (!created.close()) {
                throw _file_error(path, std::strerror(errno));
            }
            return secret;
        } catch (...) {
            // A half-written secret would be read back as a weaker one on the next start.
            ::unlink(path.c_str());
            throw;
        }
    }
    // Reached when both rounds found no file to open and yet one in the way of creating it.
    throw _file_error(path, "appeared and vanished while it was being created");
}

// Whole seconds since the Unix epoch, by the system clock, so the value can jump when that clock
// is set.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace velorin::relay
