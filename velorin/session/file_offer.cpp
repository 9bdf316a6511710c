// SPDX-License-Identifier: Apache-2.0
#include "velorin/session/file_offer.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "velorin/common/lenient_json.hpp"
#include "velorin/crypto/crypto.hpp"
#include "velorin/files/safe_filename.hpp"

namespace velorin::detail {
namespace {

// Turns a peer's JSON offer into checked fields and throws at the first required member that does
// not fit. read_offer_fields() settles the size and the fixed chunk size before it compares the
// chunk count, which is derived from both, and decodes the salt after that. The file ID and name
// are read by functions of their own, which do not depend on those checks.
std::int64_t _required_int(const nlohmann::json& offer, std::string_view key) {
    const std::optional<std::int64_t> value = optional_int(json_member(offer, key));
    if (!value) {
        throw std::runtime_error("The file offer has no valid " + std::string(key) + ".");
    }
    return *value;
}

}  // namespace

std::string offer_file_id(const nlohmann::json& offer) {
    return member_text(offer, "file_id");
}

std::string offer_safe_filename(const nlohmann::json& offer) {
    return safe_filename(member_text_or(offer, "filename", "received-file"));
}

OfferFields read_offer_fields(const nlohmann::json& offer) {
    OfferFields fields;
    fields.size = _required_int(offer, "size");
    fields.chunks = _required_int(offer, "chunks");
    // Every chunk of the protocol is CHUNK_SIZE long: another size could only serve to cut the
    // partial file where the resume rules would not.
    const nlohmann::json* chunk_size = json_member(offer, "chunk_size");
    // An empty-like chunk_size is accepted and means CHUNK_SIZE; only a given value is compared.
    if (!is_empty_like(chunk_size) &&
        _required_int(offer, "chunk_size") != static_cast<std::int64_t>(CHUNK_SIZE)) {
        throw std::runtime_error("The file offer's chunk size is not " +
                                 std::to_string(CHUNK_SIZE) + " bytes.");
    }
    fields.chunk_size = static_cast<std::int64_t>(CHUNK_SIZE);
    // Must come before the count check: a size of -5 would give 0 + 1 there and pass with one
    // chunk.
    if (fields.size < 0) {
        throw std::runtime_error("The file offer has a negative size.");
    }
    // Rounds up by the remainder, since adding CHUNK_SIZE - 1 first could overflow for a huge
    // size. Size 0 gives 0, raised to 1; one byte over CHUNK_SIZE gives 1 + 1 = 2.
    const std::int64_t expected_chunks = std::max<std::int64_t>(
        1, fields.size / fields.chunk_size + (fields.size % fields.chunk_size != 0 ? 1 : 0));
    if (fields.chunks != expected_chunks) {
        throw std::runtime_error("The file offer's chunk count does not match its size.");
    }
    const nlohmann::json* salt = json_member(offer, "salt");
    if (salt == nullptr || salt->is_null()) {
        throw std::runtime_error("The file offer has no salt.");
    }
    try {
        fields.salt = b64d(json_as_text(*salt));
    } catch (const DecodeError&) {
        throw std::runtime_error("The file offer has no valid salt.");
    }
    fields.streaming = !is_empty_like(json_member(offer, "streaming"));
    return fields;
}

}  // namespace velorin::detail
