// SPDX-License-Identifier: Apache-2.0
#pragma once

// Pairing cryptography: pairing codes and identifiers, the authenticated X25519 key agreement,
// session keys and fingerprint, sealed control envelopes, per-file keys and sealed chunks.
// Everything here is stateless and safe to call from any thread at the same time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "velorin/common/encoding.hpp"
#include "velorin/common/errors.hpp"
#include "velorin/common/version.hpp"
#include "velorin/crypto/secure_bytes.hpp"

namespace velorin {

inline constexpr const char* CODE_PREFIX = "VL1";
inline constexpr std::size_t ROOM_CHARS = 10;    // session ID length
inline constexpr std::size_t SECRET_CHARS = 32;  // pairing secret length

inline constexpr std::size_t CHUNK_SIZE = 1048576;  // plaintext bytes of every chunk but the last
inline constexpr std::size_t GCM_NONCE_SIZE = 12;
inline constexpr std::size_t GCM_TAG_SIZE = 16;
// A sealed chunk is nonce | ciphertext | tag: plaintext size + 28 bytes.
inline constexpr std::size_t CHUNK_OVERHEAD = GCM_NONCE_SIZE + GCM_TAG_SIZE;
inline constexpr std::size_t MAX_SEALED_CHUNK = CHUNK_SIZE + CHUNK_OVERHEAD;

// ---- Random ------------------------------------------------------------------------------

// `size` bytes from the process-wide CSPRNG (safe for concurrent use); throws CryptoError if the
// generator fails.
Bytes random_bytes(std::size_t size);

// ---- Pairing codes and identifiers -------------------------------------------------------

// The session ID and secret a pairing code carries; compared by value.
struct PairCode {
    std::string session_id;  // 10 base32 characters: names the relay mailbox and chunk store
    std::string secret;      // 32 base32 characters: keying material, never sent to the relay

    // "VL1-{session_id}-" followed by the secret in hyphen-joined groups of four.
    std::string display() const;

    bool operator==(const PairCode&) const = default;
};

// A new random pairing code.
PairCode generate_pair_code();

// Reads a pasted code: keeps only ASCII letters and digits, upper-cases them, drops one leading
// "VL1" and takes the next 10 + 32 characters. Throws InputError with one of the texts below.
PairCode parse_pair_code(std::string_view code);

inline constexpr const char* PAIR_CODE_TOO_SHORT =
    "Pairing code is too short. Paste the whole invite (it starts with QVL1-) or pairing code "
    "(VL1-).";
inline constexpr const char* PAIR_CODE_INVALID_CHARS = "Pairing code has invalid characters.";

// 8 base32 characters from 5 random bytes; new for every session.
std::string new_client_id();

// 22 characters: b64e of 16 random bytes. Names files (transfers) and chat messages.
std::string new_file_id();

// HKDF-SHA256 of the secret, salt "pairing:{session_id}", info "velorin pairing key v1"; 32 bytes.
SecureBytes derive_pairing_key(const PairCode& pair);

// ---- Key agreement -------------------------------------------------------------------------

// An X25519 private key, held as its 32 raw bytes in wiped memory.
class PrivateKey {
  public:
    // Takes 32 raw bytes (clamped by X25519 as usual); throws std::invalid_argument otherwise.
    // Production code uses create_private_key(); this serves known-answer tests.
    static PrivateKey from_raw(ByteView raw);

    ByteView raw() const { return raw_; }

  private:
    explicit PrivateKey(SecureBytes raw) : raw_(std::move(raw)) {}
    SecureBytes raw_;
};

// A fresh X25519 private key from the CSPRNG.
PrivateKey create_private_key();

// b64e of the raw 32-byte public key: 43 characters.
std::string public_key_b64(const PrivateKey& private_key);

// The hello object, members in wire order: type, version, sender, public_key, auth (the
// HMAC-SHA256 proof over the canonical MAC input, keyed with the pairing key).
nlohmann::ordered_json make_hello(ByteView pairing_key, std::string_view session_id,
                                  std::string_view client_id, std::string_view public_key);

// Checks a received hello against our pairing key and our own session ID. Returns on success;
// throws CryptoError with one of the fixed texts otherwise. Unknown members are ignored.
void verify_hello(ByteView pairing_key, std::string_view session_id, const nlohmann::json& message);

// The keys of one session. Both sides derive the same record.
struct SessionKeys {
    SecureBytes master_key;   // 32 bytes: root of every per-file key
    SecureBytes control_key;  // 32 bytes: AES-256-GCM key of every envelope, both directions
    std::string fingerprint;  // 12 URL-safe base64 characters both windows show
};

// X25519 with the peer's public key text, then HKDF over a transcript that orders both peers by
// client ID (local first on a tie) and is salted with the pairing key. Throws CryptoError
// "Invalid peer public key." when the peer key text is not 32 bytes of base64 and
// "Key agreement failed." when X25519 refuses the key (e.g. an all-zero shared secret).
SessionKeys derive_session_keys(const PrivateKey& private_key, ByteView pairing_key,
                                std::string_view session_id, std::string_view local_client_id,
                                std::string_view local_public_key, std::string_view peer_client_id,
                                std::string_view peer_public_key);

// ---- Secure envelopes ----------------------------------------------------------------------

// Seals canonical_json(payload) under the control key with a random nonce; the associated data
// binds the sender and session ID. Members in wire order: type, version, sender, nonce,
// ciphertext.
nlohmann::ordered_json encrypt_control(ByteView control_key, std::string_view session_id,
                                       std::string_view sender, const nlohmann::json& payload);
// The same with a given 12-byte nonce, for known-answer tests only: never reuse a nonce.
nlohmann::ordered_json encrypt_control(ByteView control_key, std::string_view session_id,
                                       std::string_view sender, const nlohmann::json& payload,
                                       ByteView nonce);

// Opens an envelope addressed to our session ID and returns its payload object. Throws
// CryptoError "Not a secure message.", "Could not decrypt secure message." or
// "Secure message payload was not an object.". The version member is not examined.
nlohmann::json decrypt_control(ByteView control_key, std::string_view session_id,
                               const nlohmann::json& message);

// ---- File encryption -----------------------------------------------------------------------

// 16 random bytes, new for every file sent.
Bytes new_file_salt();

// HKDF-SHA256 of the master key, salt the file salt, info "velorin file key v1:{file_id}".
SecureBytes derive_file_key(ByteView master_key, std::string_view file_id, ByteView file_salt);

// canonical_json of {file_id, index, session_id, total_chunks}: binds a chunk to its place.
std::string file_chunk_aad(std::string_view session_id, std::string_view file_id,
                           std::int64_t index, std::int64_t total_chunks);

// Seals one chunk: nonce (12) | ciphertext | tag (16), plaintext size + 28 bytes in all.
Bytes encrypt_chunk(ByteView file_key, std::string_view session_id, std::string_view file_id,
                    std::int64_t index, std::int64_t total_chunks, ByteView plaintext);
// The same into `sealed` (resized to plaintext size + 28; its capacity is reused), so a transfer
// loop can seal every chunk into one buffer.
void encrypt_chunk_into(ByteView file_key, std::string_view session_id, std::string_view file_id,
                        std::int64_t index, std::int64_t total_chunks, ByteView plaintext,
                        Bytes& sealed);
// With a given 12-byte nonce, for known-answer tests only: never reuse a nonce.
void encrypt_chunk_into(ByteView file_key, std::string_view session_id, std::string_view file_id,
                        std::int64_t index, std::int64_t total_chunks, ByteView plaintext,
                        ByteView nonce, Bytes& sealed);

// Opens one sealed chunk expected at `index` of `total_chunks`. Throws CryptoError "Encrypted
// chunk is too short." below 13 bytes and "Could not decrypt chunk {index + 1}." on any other
// failure.
Bytes decrypt_chunk(ByteView file_key, std::string_view session_id, std::string_view file_id,
                    std::int64_t index, std::int64_t total_chunks, ByteView encrypted);
// The same into `plaintext` (resized; its capacity is reused). On failure it is left empty.
void decrypt_chunk_into(ByteView file_key, std::string_view session_id, std::string_view file_id,
                        std::int64_t index, std::int64_t total_chunks, ByteView encrypted,
                        Bytes& plaintext);

// ---- Hashing -------------------------------------------------------------------------------

// SHA-256 in one call: 32 bytes.
Bytes sha256(ByteView data);

// A running SHA-256 for files hashed block by block. Not for concurrent use of one object.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;

    void update(ByteView data);
    // The 32-byte digest; the object cannot be updated afterwards.
    Bytes finish();
    // finish() as 64 lower-case hexadecimal digits.
    std::string hex_digest();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velorin
