// SPDX-License-Identifier: Apache-2.0
// Outside Windows: secrets sealed with AES-256-GCM under a random per-user key that lives in the
// Secret Service when one answers (secret_store_keyring_posix.cpp), else in a key file only the
// user can read.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "velorin/crypto/crypto.hpp"
#include "velorin/crypto/crypto_primitives.hpp"
#include "velorin/crypto/secure_bytes.hpp"
#include "velorin/secrets/secret_store.hpp"
#include "velorin/secrets/secret_store_platform.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;

// Turns secrets into prefixed text sealed with AES-256-GCM and opens them again. Protecting tries
// the Secret Service's key first where that support is built in, and otherwise uses the key file,
// creating it on first use. The prefix put in front records which of the two keys sealed the
// value, and opening chooses its key by that prefix alone. The key file's type, size, owner and
// mode are checked on every read, and a key file or value that fails its checks ends in a
// SecretStoreError.
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;
constexpr const char* KEY_FILE_NAME = "secret.key";
constexpr const char* APP_FOLDER = "VelorinTransfer";

std::string _env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

[[noreturn]] void _fail_damaged() {
    throw SecretStoreError("The saved secret is damaged and cannot be opened.");
}

// ---- AES-256-GCM ---------------------------------------------------------------------------

// nonce | ciphertext | tag, the prefix text as associated data so that a value cannot be moved
// from one key to the other.
std::string _seal(ByteView key, std::string_view prefix, ByteView data) {
    if (data.size() > (1U << 30))
        throw SecretStoreError("The secret is too long to be saved.");
    // A fresh random nonce for each call: under GCM, two values sealed with the same key and nonce
    // would give away their contents.
    Bytes sealed = random_bytes(NONCE_SIZE);
    // Resized before any pointer or view into it is taken, since growing may move the buffer. A
    // 5-byte secret makes 12 + 5 + 16 = 33 bytes before base64.
    sealed.resize(NONCE_SIZE + data.size() + TAG_SIZE);
    try {
        detail::gcm_seal(key, ByteView(sealed).first(NONCE_SIZE), as_bytes(prefix), data,
                         sealed.data() + NONCE_SIZE, sealed.data() + NONCE_SIZE + data.size());
    } catch (const CryptoError&) {
        throw SecretStoreError("Could not encrypt the secret for saving.");
    }
    return std::string(prefix) + b64e(sealed);
}

Bytes _open(ByteView key, std::string_view prefix, std::string_view body) {
    Bytes sealed;
    try {
        sealed = b64d(body);
    } catch (const DecodeError&) {
        _fail_damaged();
    }
    // Keeps the subtraction below from wrapping around. Exactly 28 bytes pass and stand for an
    // empty ciphertext.
    if (sealed.size() < NONCE_SIZE + TAG_SIZE)
        _fail_damaged();
    const std::size_t size = sealed.size() - NONCE_SIZE - TAG_SIZE;
    const ByteView view(sealed);
    Bytes opened(size);
    bool ok = false;
    try {
        // The prefix is authenticated along with the ciphertext, so it must be the very text given
        // to _seal; changing a prefix constant makes every value saved under it impossible to
        // open.
        ok = detail::gcm_open(key, view.first(NONCE_SIZE), as_bytes(prefix),
                              view.subspan(NONCE_SIZE, size), view.last(TAG_SIZE), opened.data());
    } catch (const CryptoError&) {
        // A library error is treated as a failed tag, so both take the same path through the
        // cleanse below.
        ok = false;
    }
    if (!ok) {
        // The buffer may already hold decrypted bytes that failed authentication, so they are
        // wiped before the throw frees it.
        OPENSSL_cleanse(opened.data(), opened.size());
        throw SecretStoreError(
            "The saved secret could not be opened: it was protected under another user's or "
            "computer's key, or it is damaged.");
    }
    return opened;
}

// ---- Key file ------------------------------------------------------------------------------

fs::path _key_dir() {
    // This folder is used exactly as given, without APP_FOLDER added. Values sealed under a key
    // file open only while the lookup still leads to that file, so changing these variables
    // between runs hides the old key.
    const std::string chosen = _env("VELORIN_SECRET_KEY_DIR");
    if (!chosen.empty())
        return chosen;
    const std::string data_home = _env("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored; it would make the key's place depend on the working
    // directory.
    if (!data_home.empty() && fs::path(data_home).is_absolute())
        return fs::path(data_home) / APP_FOLDER;
    std::string home = _env("HOME");
    if (home.empty()) {
        const passwd* entry = getpwuid(geteuid());
        if (entry == nullptr || entry->pw_dir == nullptr)
            throw SecretStoreError("Could not find the home folder to keep the secrets key in.");
        home = entry->pw_dir;
    }
    return fs::path(home) / ".local" / "share" / APP_FOLDER;
}

[[noreturn]] void _fail_key_file(const std::string& what) {
    throw SecretStoreError("The key file for saved secrets " + what);
}

// Makes the entries of `dir` durable; false (errno set) when that failed.
bool _sync_folder(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Some file systems cannot sync a folder and answer EINVAL; that counts as success, or no key
    // could be created on them.
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    // close() may overwrite errno, and the caller builds its message from it.
    const int sync_errno = errno;
    ::close(fd);
    errno = sync_errno;
    return synced;
}

// A folder only the user can enter: made with mode 0700, tightened to it when found wider.
void _ensure_private_dir(const fs::path& dir) {
    std::error_code error;
    // The error is not checked here: if the parent is still missing, the mkdir below fails and
    // reports it. Only the last folder is made with mode 0700.
    fs::create_directories(dir.parent_path(), error);
    if (::mkdir(dir.c_str(), 0700) == 0) {
        _sync_folder(dir.parent_path());  // the new folder's own name, before anything in it
    } else if (errno != EEXIST) {
        _fail_key_file("cannot be kept: its folder could not be created (" +
                       std::string(std::strerror(errno)) + ").");
    }
    // Also run on a folder just made, so that one found in place and a new one meet the same
    // conditions.
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
        _fail_key_file("cannot be kept: its folder is not a folder of this user.");
    // The mask 077 covers all group and other bits: 0755 leaves 055 and is tightened, 0700 leaves
    // 0 and is left alone.
    if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        _fail_key_file("cannot be kept: its folder's permissions could not be restricted.");
}

// The key, or no value when there is no key file yet.
std::optional<SecureBytes> _read_key_file(const fs::path& file) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so a key
    // is never read through one.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file means "no key yet". Any other error throws, so an existing key that
        // cannot be read is not taken for an absent one.
        if (errno == ENOENT)
            return std::nullopt;
        _fail_key_file("cannot be read (" + std::string(std::strerror(errno)) + ").");
    }
    struct stat info {};
    SecureBytes key(detail::SECRET_KEY_SIZE);
    // The open descriptor is examined rather than the path, so the checks and the read concern the
    // same file even if the name is replaced meanwhile.
    const bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    const bool private_file = usable && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
    // The size is compared before reading, so a file of 31 or 33 bytes is rejected as damaged
    // instead of being cut or padded.
    const bool sized = usable && info.st_size == static_cast<off_t>(detail::SECRET_KEY_SIZE) &&
                       ::read(fd, key.data(), detail::SECRET_KEY_SIZE) ==
                           static_cast<ssize_t>(detail::SECRET_KEY_SIZE);
    ::close(fd);
    if (!usable || !sized)
        _fail_key_file("is damaged: " + file.string());
    if (!private_file)
        _fail_key_file("can be read by other users, so it is not used: " + file.string());
    return key;
}

// Writes a new key beside the final name and links it into place, so that a concurrent writer
// never sees half a key and the first key to arrive wins.
SecureBytes _create_key_file(const fs::path& dir, const fs::path& file) {
    _ensure_private_dir(dir);
    const SecureBytes key(random_bytes(detail::SECRET_KEY_SIZE));
    const fs::path temporary =
        dir / (std::string(KEY_FILE_NAME) + "." + hex_encode(random_bytes(8)) + ".tmp");
    // O_EXCL refuses a name that already exists, and the mode keeps the file private from the
    // moment it appears.
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        _fail_key_file("could not be created (" + std::string(std::strerror(errno)) + ").");
    // The contents are synced before the link, so the final name never points at a key that is not
    // yet on disk.
    const bool written = ::write(fd, key.data(), detail::SECRET_KEY_SIZE) ==
                             static_cast<ssize_t>(detail::SECRET_KEY_SIZE) &&
                         ::fsync(fd) == 0;
    ::close(fd);
    // link() does not replace an existing file, as rename() would. EEXIST therefore means another
    // writer's key is in place, which counts as success.
    const bool linked =
        written && (::link(temporary.c_str(), file.c_str()) == 0 || errno == EEXIST);
    // Saved because the unlink may change errno before the message is built.
    const int link_errno = errno;
    ::unlink(temporary.c_str());
    if (!linked)
        _fail_key_file("could not be written (" + std::string(std::strerror(link_errno)) + ").");
    // The secrets it protects are saved next: its name must survive a power cut first, or they
    // would be sealed under a key that is gone.
    if (!_sync_folder(dir))
        _fail_key_file("could not be saved (" + std::string(std::strerror(errno)) + ").");
    // Read back instead of returning `key`: when another writer was first, the file holds its key,
    // and a secret sealed under ours could never be opened again.
    std::optional<SecureBytes> stored = _read_key_file(file);
    if (!stored)
        _fail_key_file("vanished while it was being created.");
    return std::move(*stored);
}

SecureBytes _key_file_key(bool create) {
    const fs::path dir = _key_dir();
    const fs::path file = dir / KEY_FILE_NAME;
    if (std::optional<SecureBytes> key = _read_key_file(file))
        return std::move(*key);
    // Opening must not create a key, since a new random one cannot open a value sealed under the
    // lost one.
    if (!create)
        _fail_key_file("is missing, so the saved secret cannot be opened.");
    return _create_key_file(dir, file);
}

}  // namespace

std::string detail::platform_protect(ByteView data) {
#ifdef VELORIN_HAVE_LIBSECRET
    // The setting affects new values only; one already sealed under the keyring's key is still
    // opened with it.
    if (_env("VELORIN_SECRET_BACKEND") != "file") {
        if (std::optional<SecureBytes> key = detail::keyring_key_for_writing())
            return _seal(key->view(), KEYRING_PREFIX, data);
    }
#endif
    // The temporary key lives until the end of the whole return expression, which is as long as
    // _seal needs its view.
    return _seal(_key_file_key(true).view(), KEYFILE_PREFIX, data);
}

std::optional<Bytes> detail::platform_unprotect(std::string_view value) {
    if (value.starts_with(DPAPI_PREFIX)) {
        throw SecretStoreError(
            "This saved secret was protected by Windows and can only be opened there.");
    }
    if (value.starts_with(KEYFILE_PREFIX)) {
        return _open(_key_file_key(false).view(), KEYFILE_PREFIX,
                     value.substr(KEYFILE_PREFIX.size()));
    }
    if (value.starts_with(KEYRING_PREFIX)) {
#ifdef VELORIN_HAVE_LIBSECRET
        return _open(detail::keyring_key_for_reading().view(), KEYRING_PREFIX,
                     value.substr(KEYRING_PREFIX.size()));
#else
        // Throws rather than returning no value, which would tell the caller that the prefix is
        // unknown.
        throw SecretStoreError(
            "This saved secret is protected by the system keyring, which this build cannot "
            "use.");
#endif
    }
    return std::nullopt;
}

}  // namespace velorin
