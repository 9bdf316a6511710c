// SPDX-License-Identifier: Apache-2.0
#pragma once

// An Ed25519 key pair for signing published updates in tests.

#include <filesystem>
#include <string>

#include "velorin/common/encoding.hpp"

namespace velorin::testing {

struct UpdateSigningKey {
    std::filesystem::path private_key_file;  // PEM, as `velorin-relay --update-signing-key` reads
    Bytes public_key;                        // the raw 32 bytes
};

UpdateSigningKey make_update_signing_key(const std::filesystem::path& folder);

// Whether `signature` (b64e of 64 bytes) is a valid Ed25519 signature of `data` under `public_key`.
bool verify_update_signature(ByteView public_key, ByteView data, const std::string& signature);

}  // namespace velorin::testing
