// SPDX-License-Identifier: Apache-2.0
#pragma once

// How a receiver reads a file offer from its peer. Offers are outside input: every member is
// converted with the tolerant readers, and an offer that could make the download write or ask
// for something other than what it describes is refused before anything happens.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "velorin/common/encoding.hpp"

namespace velorin::detail {

// The destination has too little room for an offered file; the peer is told.
class NotEnoughRoom : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The offer's `file_id` as text ("" when missing). Check it with is_safe_file_id before use.
std::string offer_file_id(const nlohmann::json& offer);

// The offer's `filename`, or "received-file" when it is empty-like, made safe.
std::string offer_safe_filename(const nlohmann::json& offer);

// The members a download needs besides the file ID and name.
struct OfferFields {
    std::int64_t size = 0;        // bytes, 0 or more
    std::int64_t chunks = 0;      // max(1, ceil(size / chunk_size))
    std::int64_t chunk_size = 0;  // always CHUNK_SIZE
    Bytes salt;
    bool streaming = false;
};

// Reads `size`, `chunks`, `chunk_size`, `salt` and `streaming`. Throws std::runtime_error with a
// reason when a required member is missing or does not convert, when `size` is negative, when
// `chunk_size` is given and is not CHUNK_SIZE, or when `chunks` does not match the size: the file
// must never grow past what was offered.
OfferFields read_offer_fields(const nlohmann::json& offer);

}  // namespace velorin::detail
