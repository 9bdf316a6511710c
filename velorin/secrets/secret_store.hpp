// SPDX-License-Identifier: Apache-2.0
#pragma once

// Protection of stored secrets (saved contacts' pairing codes and tokens) under the operating
// system's per-user protection, as texts that can sit in a JSON file. Stateless; any thread.
//
// Protected text forms, told apart by their prefix (compared exactly, case included):
//   "dpapi:"   b64e of a Windows DPAPI blob (user scope); written on Windows.
//   "keyring:" b64e of nonce | AES-256-GCM ciphertext | tag under a random per-user key kept in
//              the Secret Service; written elsewhere when a Secret Service answers.
//   "keyfile:" the same under a key kept in a file only the user can read; written elsewhere
//              when no Secret Service answers.
//   "base64:"  b64e of the plain UTF-8 text; read only, never written.
//   ""         the empty secret.
//
// Where the key of the non-Windows forms lives:
//   - Secret Service: an item of the schema "org.velorin.Transfer.SecretKey" whose attribute
//     "key_name" is $VELORIN_SECRET_KEY_NAME, or "default";
//   - key file: "secret.key" (mode 0600) in $VELORIN_SECRET_KEY_DIR, or else in the folder
//     "VelorinTransfer" (mode 0700) under $XDG_DATA_HOME or ~/.local/share.
// VELORIN_SECRET_BACKEND=file makes protect_secret use the key file even when a Secret Service
// answers. A key is made on first use and never replaced.
//
// Every Secret Service call is bounded in time: protect_secret gives up on the keyring after a
// few seconds, and never asks the user anything (a locked or missing default keyring means the
// key file); opening a "keyring:" value may prompt to unlock and waits longer, but not forever.
// Both may still take seconds, so a window calls them off its own thread.

#include <stdexcept>
#include <string>
#include <string_view>

namespace velorin {

inline constexpr std::string_view DPAPI_PREFIX = "dpapi:";
inline constexpr std::string_view BASE64_PREFIX = "base64:";
inline constexpr std::string_view KEYRING_PREFIX = "keyring:";
inline constexpr std::string_view KEYFILE_PREFIX = "keyfile:";

// A secret could not be protected, or a recognised protected text could not be opened (damaged,
// sealed under another user's or machine's key, or its key is missing). The message is for
// people and never holds the secret.
class SecretStoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The protected text of `text`; empty for an empty text. Throws SecretStoreError.
std::string protect_secret(std::string_view text);

// The text a protected text holds. An empty or unrecognised value gives an empty text; a
// recognised value that cannot be opened throws SecretStoreError.
std::string unprotect_secret(std::string_view value);

}  // namespace velorin
