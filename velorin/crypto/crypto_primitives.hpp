// SPDX-License-Identifier: Apache-2.0
#pragma once

// Building blocks of velorin/crypto: thin RAII wrappers over OpenSSL's EVP interfaces plus the
// canonical byte strings the handshake authenticates. Shared with velorin/secrets, which seals the
// values of its key file with the same AES-256-GCM; not an interface for the rest of the program.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velorin/common/encoding.hpp"
#include "velorin/crypto/secure_bytes.hpp"

namespace velorin::detail {

inline constexpr std::size_t KEY_SIZE = 32;  // AES-256, HMAC-SHA256 and X25519 keys

// Fills `out` from the CSPRNG; `secret` draws from the generator kept for private values.
void fill_random(std::uint8_t* out, std::size_t size, bool secret = false);

SecureBytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);
Bytes hmac_sha256(ByteView key, ByteView data);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. `out` has room for plaintext.size() bytes
// (it may alias nothing else); `tag` for 16.
void gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out,
              std::uint8_t* tag);
// False when the tag does not authenticate; `out` then holds no usable bytes.
bool gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
              std::uint8_t* out);

// Raw 32-byte X25519 public key of a raw 32-byte private key.
Bytes x25519_public_key(ByteView private_key);
// The 32-byte shared secret; throws CryptoError "Key agreement failed." when OpenSSL refuses the
// peer key (an all-zero result included).
SecureBytes x25519_shared_secret(ByteView private_key, ByteView peer_public_key);

// canonical_json of {client_id, public_key, session_id, version}: what the hello proof covers.
std::string hello_mac_input(std::string_view session_id, std::string_view client_id,
                            std::string_view public_key);

// canonical_json of {peers: [two {client_id, public_key}] ordered by client ID, local first on a
// tie, session_id}.
std::string session_transcript(std::string_view session_id, std::string_view local_client_id,
                               std::string_view local_public_key, std::string_view peer_client_id,
                               std::string_view peer_public_key);

}  // namespace velorin::detail
