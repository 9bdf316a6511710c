// SPDX-License-Identifier: Apache-2.0
#include <algorithm>

#include "velorin/crypto/crypto.hpp"
#include "velorin/crypto/crypto_primitives.hpp"

namespace velorin {
namespace {

// Creates, prints and parses the pairing codes people exchange, and derives the pairing key from
// them. A code is a prefix, a room part that serves as session ID, and a secret, all in base32
// text. Parsing undoes what display adds, so both peers reach the same PairCode and thus the same
// key.
constexpr std::size_t SECRET_GROUP = 4;
constexpr std::size_t CODE_CHARS = ROOM_CHARS + SECRET_CHARS;

bool _is_ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool _is_base32(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
}

std::string _random_base32(std::size_t random_size) {
    return base32_no_padding(random_bytes(random_size));
}

}  // namespace

std::string PairCode::display() const {
    std::string text = std::string(CODE_PREFIX) + "-" + session_id;
    for (std::size_t at = 0; at < secret.size(); at += SECRET_GROUP) {
        text += '-';
        // substr stops at the end of the string, so a 10-character secret would print as groups of
        // 4, 4 and 2.
        text += secret.substr(at, SECRET_GROUP);
    }
    return text;
}

PairCode generate_pair_code() {
    // 6 bytes give exactly 10 base32 characters and 20 bytes exactly 32.
    return PairCode{_random_base32(6).substr(0, ROOM_CHARS), _random_base32(20)};
}

PairCode parse_pair_code(std::string_view code) {
    std::string chars;
    chars.reserve(code.size());
    for (char c : code) {
        // Separators are dropped and letters raised, so "ab-c2" becomes "ABC2". The digits 0, 1, 8
        // and 9 are kept here and rejected by the base32 check below.
        if (_is_ascii_alnum(c)) {
            chars += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
    }
    // "1" is not base32, so a bare code never starts with the prefix.
    const std::string_view prefix = CODE_PREFIX;
    std::string_view rest = chars;
    if (rest.starts_with(prefix)) {
        rest.remove_prefix(prefix.size());
    }
    if (rest.size() < CODE_CHARS) {
        throw InputError(PAIR_CODE_TOO_SHORT);
    }
    // Characters beyond the expected length are ignored and not checked.
    rest = rest.substr(0, CODE_CHARS);
    if (!std::all_of(rest.begin(), rest.end(), _is_base32)) {
        throw InputError(PAIR_CODE_INVALID_CHARS);
    }
    return PairCode{std::string(rest.substr(0, ROOM_CHARS)), std::string(rest.substr(ROOM_CHARS))};
}

std::string new_client_id() {
    // 5 bytes are 40 bits, exactly 8 base32 characters.
    return _random_base32(5);
}

std::string new_file_id() {
    return b64e(random_bytes(16));
}

SecureBytes derive_pairing_key(const PairCode& pair) {
    // The secret is used as its text, not decoded, so both sides need the same upper-case form.
    const std::string salt = "pairing:" + pair.session_id;
    return detail::hkdf_sha256(as_bytes(pair.secret), as_bytes(salt),
                               as_bytes("velorin pairing key v1"), detail::KEY_SIZE);
}

}  // namespace velorin
