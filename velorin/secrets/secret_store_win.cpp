// SPDX-License-Identifier: Apache-2.0
// Windows: secrets sealed with the Data Protection API in the current user's scope.

#ifdef _WIN32

#include <windows.h>
// wincrypt.h needs windows.h first.
#include <wincrypt.h>

#include <cstring>

#include "velorin/secrets/secret_store.hpp"
#include "velorin/secrets/secret_store_platform.hpp"

namespace velorin {
namespace {

using DataBlob = DATA_BLOB;

// Seals secrets with DPAPI and stores the result as base64 behind the DPAPI prefix; opening runs
// the same steps backwards. Input blobs only borrow the caller's bytes, while output blobs are
// allocated by DPAPI, copied into Bytes and then released through LocalMemory. No key is handled
// here, as Windows manages it for the user.
constexpr const wchar_t* DPAPI_DESCRIPTION = L"VelorinTransfer";

DataBlob _input_blob(ByteView data) {
    DataBlob blob{};
    blob.cbData = static_cast<DWORD>(data.size());
    // DPAPI takes a non-const pointer but only reads the input.
    blob.pbData = const_cast<BYTE*>(reinterpret_cast<const BYTE*>(data.data()));
    return blob;
}

// Frees memory that DPAPI allocated, on every path out of the caller.
class LocalMemory {
  public:
    explicit LocalMemory(void* memory) : memory_(memory) {}
    ~LocalMemory() {
        if (memory_ != nullptr)
            LocalFree(memory_);
    }
    // A copy would hold the same pointer and free it twice.
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;

  private:
    void* memory_;
};

Bytes _copy_out(const DataBlob& blob) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(blob.pbData);
    return Bytes(first, first + blob.cbData);
}

Bytes _dpapi_protect(ByteView data) {
    DataBlob input = _input_blob(data);
    DataBlob output{};
    if (!CryptProtectData(&input, DPAPI_DESCRIPTION, nullptr, nullptr, nullptr, 0, &output)) {
        throw SecretStoreError("Windows failed to encrypt the secret for saving.");
    }
    // Takes ownership only after success, before the copy, so the block is freed even if copying
    // throws.
    const LocalMemory output_memory(output.pbData);
    return _copy_out(output);
}

Bytes _dpapi_unprotect(ByteView data) {
    DataBlob input = _input_blob(data);
    DataBlob output{};
    LPWSTR description = nullptr;
    if (!CryptUnprotectData(&input, &description, nullptr, nullptr, nullptr, 0, &output)) {
        throw SecretStoreError("Windows failed to decrypt the saved secret.");
    }
    const LocalMemory output_memory(output.pbData);
    // DPAPI allocates the description separately from the output, so it needs its own release.
    const LocalMemory description_memory(description);
    Bytes opened = _copy_out(output);
    // The block holds the plaintext and LocalFree does not clear it, so it is wiped here, before
    // the guards free it on return.
    SecureZeroMemory(output.pbData, output.cbData);
    return opened;
}

}  // namespace

std::string detail::platform_protect(ByteView data) {
    return std::string(DPAPI_PREFIX) + b64e(_dpapi_protect(data));
}

std::optional<Bytes> detail::platform_unprotect(std::string_view value) {
    // The prefixes of the other platforms' forms also end here, with no value rather than an
    // error.
    if (!value.starts_with(DPAPI_PREFIX))
        return std::nullopt;
    Bytes blob;
    try {
        blob = b64d(value.substr(DPAPI_PREFIX.size()));
    } catch (const DecodeError&) {
        throw SecretStoreError("The saved secret is damaged: it is not valid base64.");
    }
    return _dpapi_unprotect(blob);
}

}  // namespace velorin

#endif  // _WIN32
