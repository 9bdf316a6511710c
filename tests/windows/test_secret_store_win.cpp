// SPDX-License-Identifier: Apache-2.0
// The secret store on Windows: texts sealed by the Data Protection API and opened again, and the
// refusal of values that cannot be opened.

#include <windows.h>
// wincrypt.h needs windows.h first.
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velorin/common/encoding.hpp"
#include "velorin/secrets/secret_store.hpp"

namespace velorin {
namespace {

constexpr const char* DECRYPT_FAILED = "Windows failed to decrypt the saved secret.";

Bytes _blob_of(const std::string& protected_text) {
    return b64d(std::string_view(protected_text).substr(DPAPI_PREFIX.size()));
}

std::string _protected_text_of(const Bytes& blob) {
    return std::string(DPAPI_PREFIX) + b64e(blob);
}

// The description Windows stored in a blob, and the bytes the blob holds.
std::pair<std::wstring, Bytes> _open_blob(Bytes blob) {
    DATA_BLOB input{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
    DATA_BLOB output{};
    LPWSTR description = nullptr;
    if (!CryptUnprotectData(&input, &description, nullptr, nullptr, nullptr, 0, &output))
        throw std::runtime_error("CryptUnprotectData failed");
    std::pair<std::wstring, Bytes> opened{description ? description : L"",
                                          Bytes(output.pbData, output.pbData + output.cbData)};
    LocalFree(description);
    LocalFree(output.pbData);
    return opened;
}

// Sealed directly, so the test can seal bytes that protect_secret never would.
Bytes _seal(ByteView data, const wchar_t* description, DATA_BLOB* entropy = nullptr) {
    DATA_BLOB input{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
    DATA_BLOB output{};
    if (!CryptProtectData(&input, description, entropy, nullptr, nullptr, 0, &output))
        throw std::runtime_error("CryptProtectData failed");
    Bytes blob(output.pbData, output.pbData + output.cbData);
    LocalFree(output.pbData);
    return blob;
}

TEST(SecretStoreWindowsTest, SealsEachTextUnderDpapiAndOpensItAgain) {
    const std::string texts[] = {
        "VL1-ABCD-EFGH-IJ23-4567",
        "Grüße aus Zürich, 日本語, Ελληνικά, 🔑 and a blank at the end ",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::string first = protect_secret(text);
        const std::string second = protect_secret(text);
        ASSERT_TRUE(first.starts_with("dpapi:")) << first;
        // DPAPI salts every blob.
        EXPECT_NE(first, second);
        EXPECT_EQ(unprotect_secret(first), text);
        EXPECT_EQ(unprotect_secret(second), text);

        const auto [description, bytes] = _open_blob(_blob_of(first));
        EXPECT_EQ(description, L"VelorinTransfer");
        // The blob holds the text's UTF-8 bytes, not a code-page or UTF-16 form of it.
        EXPECT_EQ(as_text(bytes), text);
    }
}

TEST(SecretStoreWindowsTest, EmptyAndUnrecognisedValuesReadAsTheirFixedResults) {
    EXPECT_EQ(protect_secret(""), "");
    const struct {
        const char* value;
        const char* text;
    } cases[] = {
        {"", ""},
        {"base64:YWJj", "abc"},
        {"plain text", ""},
        {"DPAPI:AQAAANCMnd8BFdERjHoAwE_Cl-sBAAAA", ""},
        // The other systems' forms are not opened on Windows.
        {"keyfile:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", ""},
        {"keyring:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(unprotect_secret(c.value), c.text);
    }
}

TEST(SecretStoreWindowsTest, RefusesValuesThatCannotBeOpened) {
    const Bytes blob = _blob_of(protect_secret("pairing secret"));
    const auto changed = [&](std::size_t at) {
        Bytes damaged = blob;
        damaged.at(at) ^= 0x01;
        return damaged;
    };
    const Bytes cut(blob.begin(), blob.end() - 7);
    const Bytes latin1 = {'G', 'r', 0xFC, 0xDF, 'e'};
    BYTE salt[] = {1, 2, 3, 4};
    DATA_BLOB entropy{sizeof(salt), salt};

    const struct {
        const char* name;
        std::string value;
        const char* message;
    } cases[] = {
        {"signature changed", _protected_text_of(changed(blob.size() - 1)), DECRYPT_FAILED},
        {"encrypted data changed", _protected_text_of(changed(blob.size() - 30)), DECRYPT_FAILED},
        {"cut short", _protected_text_of(cut), DECRYPT_FAILED},
        // Another program's blob: sealed with entropy of its own, which this store never gives.
        {"sealed by another program", _protected_text_of(_seal(as_bytes("x"), L"Other", &entropy)),
         DECRYPT_FAILED},
        {"no blob at all", "dpapi:!!!!", DECRYPT_FAILED},
        {"not base64", "dpapi:A", "The saved secret is damaged: it is not valid base64."},
        {"not UTF-8 inside", _protected_text_of(_seal(latin1, L"VelorinTransfer")),
         "The saved secret is damaged: it is not valid text."},
        {"base64 form not UTF-8", "base64:" + b64e(latin1),
         "The saved secret is damaged: it is not valid text."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const std::string opened = unprotect_secret(c.value);
            ADD_FAILURE() << "opened as \"" << opened << "\"";
        } catch (const SecretStoreError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace velorin
