// SPDX-License-Identifier: Apache-2.0
#include "relay/updates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "velorin/common/c_handle.hpp"
#include "velorin/common/encoding.hpp"

namespace velorin::relay {
namespace {

constexpr std::size_t MAX_PLATFORM_LENGTH = 32;
constexpr std::size_t MAX_VERSION_LENGTH = 64;
constexpr std::size_t MAX_EXTENSION_LENGTH = 16;

using PkeyHandle = CHandle<EVP_PKEY, EVP_PKEY_free>;

bool _is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool _is_alnum(char c) {
    return _is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The part's leading digits without leading zeros, so that numbers of any length compare as
// text: first by length, then digit by digit.
std::string_view _number_of(std::string_view part) {
    std::size_t end = 0;
    while (end < part.size() && _is_digit(part[end])) {
        ++end;
    }
    std::size_t start = 0;
    while (start < end && part[start] == '0') {
        ++start;
    }
    return part.substr(start, end - start);
}

std::vector<std::string_view> _parts(std::string_view version) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = version.find('.', start);
        parts.push_back(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

PkeyHandle _load_signing_key(const std::string& file) {
    FileHandle in(std::fopen(file.c_str(), "rb"));
    if (!in) {
        throw std::runtime_error("cannot open the update signing key " + file);
    }
    PkeyHandle key(PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key) {
        throw std::runtime_error("the update signing key " + file + " is not a PEM private key");
    }
    if (EVP_PKEY_is_a(key.get(), "ED25519") != 1) {
        throw std::runtime_error("the update signing key " + file + " is not an Ed25519 key");
    }
    return key;
}

Bytes _read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
        throw std::runtime_error("cannot read the update file " + path.filename().string());
    }
    return bytes;
}

std::string _sha256_hex(ByteView data) {
    std::uint8_t digest[32];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
        length != sizeof digest) {
        throw std::runtime_error("SHA-256 failed");
    }
    return hex_encode(ByteView(digest, sizeof digest));
}

std::string _sign(EVP_PKEY* key, ByteView data) {
    CHandle<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    std::uint8_t signature[64];
    std::size_t length = sizeof signature;
    // Ed25519 signs the message itself in one pass: no digest is named.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), signature, &length, data.data(), data.size()) != 1 ||
        length != sizeof signature) {
        throw std::runtime_error("signing the update file failed");
    }
    return b64e(ByteView(signature, length));
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
    const auto left = _parts(a);
    const auto right = _parts(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const std::string_view x = i < left.size() ? _number_of(left[i]) : std::string_view{};
        const std::string_view y = i < right.size() ? _number_of(right[i]) : std::string_view{};
        if (x.size() != y.size()) {
            return x.size() < y.size() ? -1 : 1;
        }
        if (const int order = x.compare(y); order != 0) {
            return order < 0 ? -1 : 1;
        }
    }
    return 0;
}

std::optional<std::string> update_file_version(std::string_view file_name) {
    const std::string_view prefix = UPDATE_FILE_PREFIX;
    if (!file_name.starts_with(prefix)) {
        return std::nullopt;
    }
    const std::string_view rest = file_name.substr(prefix.size());
    // The version runs over digits and dots; a last dot followed by letters opens the extension.
    std::size_t end = 0;
    while (end < rest.size() && (_is_digit(rest[end]) || rest[end] == '.')) {
        ++end;
    }
    std::string_view version = rest.substr(0, end);
    std::string_view extension = rest.substr(end);
    if (version.ends_with('.') && !extension.empty()) {
        version.remove_suffix(1);
        extension = rest.substr(version.size());
    }
    if (version.empty() || version.size() > MAX_VERSION_LENGTH) {
        return std::nullopt;
    }
    for (const auto part : _parts(version)) {
        if (part.empty()) {
            return std::nullopt;
        }
    }
    if (!extension.empty() &&
        (extension.size() < 2 || extension.size() > MAX_EXTENSION_LENGTH + 1 ||
         extension[0] != '.' || !std::all_of(extension.begin() + 1, extension.end(), _is_alnum))) {
        return std::nullopt;
    }
    return std::string(version);
}

bool is_platform_name(std::string_view text) {
    return !text.empty() && text.size() <= MAX_PLATFORM_LENGTH &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return _is_digit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
           });
}

struct UpdateCatalog::Impl {
    struct Digest {
        std::uintmax_t size;
        std::filesystem::file_time_type modified;
        std::string sha256;
        std::string signature;
    };

    // Hashing and signing read the whole file, so both are done once per file version.
    void fill_digest(PublishedUpdate& update) const {
        const auto size = std::filesystem::file_size(update.path);
        const auto modified = std::filesystem::last_write_time(update.path);
        const std::string key = update.path.string();
        {
            std::lock_guard lock(mutex);
            const auto it = digests.find(key);
            if (it != digests.end() && it->second.size == size && it->second.modified == modified) {
                update.sha256 = it->second.sha256;
                update.signature = it->second.signature;
                return;
            }
        }
        const Bytes bytes = _read_whole(update.path);
        update.sha256 = _sha256_hex(bytes);
        update.signature = signing_key ? _sign(signing_key.get(), bytes) : std::string();
        std::lock_guard lock(mutex);
        digests[key] = Digest{bytes.size(), modified, update.sha256, update.signature};
    }

    std::filesystem::path folder;
    PkeyHandle signing_key;
    mutable std::mutex mutex;
    mutable std::map<std::string, Digest> digests;
};

UpdateCatalog::UpdateCatalog(std::filesystem::path folder, const std::string& signing_key_file)
    : impl_(std::make_unique<Impl>()) {
    impl_->folder = std::move(folder);
    if (!signing_key_file.empty()) {
        impl_->signing_key = _load_signing_key(signing_key_file);
    }
}

UpdateCatalog::~UpdateCatalog() = default;

bool UpdateCatalog::signs() const {
    return impl_->signing_key != nullptr;
}

UpdateCatalog::Lookup UpdateCatalog::latest(std::string_view platform) const {
    if (impl_->folder.empty() || !is_platform_name(platform)) {
        return {Status::unknown_platform, {}};
    }
    const auto platform_folder = impl_->folder / std::string(platform);
    std::error_code error;
    if (!std::filesystem::is_directory(platform_folder, error)) {
        return {Status::unknown_platform, {}};
    }
    std::optional<PublishedUpdate> newest;
    for (const auto& entry : std::filesystem::directory_iterator(platform_folder, error)) {
        if (!entry.is_regular_file(error)) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        const auto version = update_file_version(name);
        if (!version) {
            continue;
        }
        // Ties go to the smaller name, so the choice never depends on the listing order.
        const int order = newest ? compare_versions(*version, newest->version) : 1;
        if (order > 0 || (order == 0 && name < newest->path.filename().string())) {
            newest = PublishedUpdate{*version, entry.path(), {}, {}};
        }
    }
    if (!newest) {
        return {Status::nothing_published, {}};
    }
    impl_->fill_digest(*newest);
    return {Status::found, std::move(*newest)};
}

}  // namespace velorin::relay
