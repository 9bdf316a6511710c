// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <stdexcept>
#include <string>

#include "velorin/crypto/crypto.hpp"
#include "velorin/crypto/crypto_primitives.hpp"

namespace velorin {
namespace {

// Seals and opens a file's chunks one at a time with AES-256-GCM, under a key derived per file. A
// sealed chunk is laid out as nonce, ciphertext, tag. The session, file, index and chunk count are
// not stored in it but authenticated as AAD, so the reader must supply the same values or the tag
// fails. The functions that return Bytes wrap the _into ones, which let a caller reuse one buffer
// across chunks. A chunk that does not authenticate is reported counted from one, so index 0 reads
// as chunk 1.
[[noreturn]] void _chunk_failed(std::int64_t index) {
    // The caller may pass any index; the largest one has no successor in its own type.
    const std::string number = index >= 0 ? std::to_string(static_cast<std::uint64_t>(index) + 1)
                                          : std::to_string(index + 1);
    throw CryptoError("Could not decrypt chunk " + number + ".");
}

}  // namespace

Bytes new_file_salt() {
    return random_bytes(16);
}

// The file ID enters HKDF through the info and the salt through the extract step, so changing
// either one gives an unrelated key from the same master key.
SecureBytes derive_file_key(ByteView master_key, std::string_view file_id, ByteView file_salt) {
    const std::string info = "velorin file key v1:" + std::string(file_id);
    return detail::hkdf_sha256(master_key, file_salt, as_bytes(info), detail::KEY_SIZE);
}

// Sealing and opening both build their AAD here, so a change to a member or its JSON type stops
// already sealed chunks from opening. A chunk moved to another index fails its tag.
std::string file_chunk_aad(std::string_view session_id, std::string_view file_id,
                           std::int64_t index, std::int64_t total_chunks) {
    return canonical_json(nlohmann::json{{"file_id", std::string(file_id)},
                                         {"index", index},
                                         {"session_id", std::string(session_id)},
                                         {"total_chunks", total_chunks}});
}

Bytes encrypt_chunk(ByteView file_key, std::string_view session_id, std::string_view file_id,
                    std::int64_t index, std::int64_t total_chunks, ByteView plaintext) {
    Bytes sealed;
    encrypt_chunk_into(file_key, session_id, file_id, index, total_chunks, plaintext, sealed);
    return sealed;
}

void encrypt_chunk_into(ByteView file_key, std::string_view session_id, std::string_view file_id,
                        std::int64_t index, std::int64_t total_chunks, ByteView plaintext,
                        Bytes& sealed) {
    // Each call needs a fresh nonce, because GCM loses its protection when a nonce repeats under
    // one key.
    std::uint8_t nonce[GCM_NONCE_SIZE];
    detail::fill_random(nonce, sizeof nonce);
    encrypt_chunk_into(file_key, session_id, file_id, index, total_chunks, plaintext,
                       ByteView(nonce), sealed);
}

void encrypt_chunk_into(ByteView file_key, std::string_view session_id, std::string_view file_id,
                        std::int64_t index, std::int64_t total_chunks, ByteView plaintext,
                        ByteView nonce, Bytes& sealed) {
    if (nonce.size() != GCM_NONCE_SIZE) {
        throw std::invalid_argument("Nonce must be 12 bytes.");
    }
    const std::string aad = file_chunk_aad(session_id, file_id, index, total_chunks);
    // The plaintext must not be a view into sealed, as resizing can move that storage. For 100
    // bytes of plaintext the nonce starts at 0, the ciphertext at 12 and the tag at 112.
    sealed.resize(plaintext.size() + CHUNK_OVERHEAD);
    std::copy(nonce.begin(), nonce.end(), sealed.begin());
    std::uint8_t* body = sealed.data() + GCM_NONCE_SIZE;
    detail::gcm_seal(file_key, nonce, as_bytes(aad), plaintext, body, body + plaintext.size());
}

Bytes decrypt_chunk(ByteView file_key, std::string_view session_id, std::string_view file_id,
                    std::int64_t index, std::int64_t total_chunks, ByteView encrypted) {
    Bytes plaintext;
    decrypt_chunk_into(file_key, session_id, file_id, index, total_chunks, encrypted, plaintext);
    return plaintext;
}

void decrypt_chunk_into(ByteView file_key, std::string_view session_id, std::string_view file_id,
                        std::int64_t index, std::int64_t total_chunks, ByteView encrypted,
                        Bytes& plaintext) {
    // A buffer handed back from the previous chunk keeps its size, so it is not zeroed again.
    if (encrypted.size() < GCM_NONCE_SIZE + 1) {
        plaintext.clear();
        throw CryptoError("Encrypted chunk is too short.");
    }
    // Stopping here keeps body.size() - GCM_TAG_SIZE below from wrapping around.
    if (encrypted.size() < CHUNK_OVERHEAD) {
        plaintext.clear();
        _chunk_failed(index);
    }
    const ByteView nonce = encrypted.first(GCM_NONCE_SIZE);
    const ByteView body = encrypted.subspan(GCM_NONCE_SIZE);
    const ByteView ciphertext = body.first(body.size() - GCM_TAG_SIZE);
    std::string aad;
    try {
        aad = file_chunk_aad(session_id, file_id, index, total_chunks);
    } catch (const DecodeError&) {
        plaintext.clear();
        _chunk_failed(index);
    }
    plaintext.resize(ciphertext.size());
    // gcm_open writes its output before the tag is checked, so a false result empties the buffer
    // before the throw.
    if (!detail::gcm_open(file_key, nonce, as_bytes(aad), ciphertext, body.last(GCM_TAG_SIZE),
                          plaintext.data())) {
        plaintext.clear();
        _chunk_failed(index);
    }
}

}  // namespace velorin
