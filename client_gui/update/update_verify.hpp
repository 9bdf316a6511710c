// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velorin/common/encoding.hpp"

// Which update manifests offer an update, and whether a downloaded update is the one published.
namespace velorin {

// The update-signing key this program was built with: b64e of a raw 32-byte Ed25519 public key,
// or empty when the build carries none.
extern const char* const UPDATE_PUBLIC_KEY;

// Whether `candidate` is a newer version than `current`: their dotted parts compared as whole
// numbers from the left, a missing part counting as 0 and a part read up to its first character
// that is not a digit ("3 beta" is 3). A version without any digit is never newer.
bool version_is_newer(std::string_view candidate, std::string_view current);

// A manifest offers an update when its "update_available" is not empty-like and its
// "latest_version" is newer than APP_VERSION.
bool update_offered(const nlohmann::json& manifest);

// Throws std::runtime_error unless `data` is what the manifest published: its SHA-256 equals the
// manifest's "sha256" (letter case aside) and, when `public_key` is not empty, the manifest's
// "signature" (b64e of a detached Ed25519 signature over `data`) verifies under that key.
void verify_update(ByteView data, const nlohmann::json& manifest, std::string_view public_key);

}  // namespace velorin
