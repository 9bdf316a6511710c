// SPDX-License-Identifier: Apache-2.0
// A file offer is the peer's description of what the download worker will write and request.
// The input is the offer's JSON; these are the steps the worker takes before its first request,
// each with the promise it must keep whatever the peer wrote.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.hpp"
#include "velorin/crypto/crypto.hpp"
#include "velorin/files/safe_filename.hpp"
#include "velorin/session/file_offer.hpp"

using namespace velorin;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

void check_file_name(const std::string& name) {
    fuzz::check(!name.empty() && name != "." && name != "..", "the file name is empty or a dot");
    fuzz::check(is_valid_utf8(name), "the file name is not UTF-8");
    for (const char c : name) {
        // Where char is signed, the bytes of a non-ASCII UTF-8 character would be negative and
        // fail the 0x20 test without this cast.
        const auto byte = static_cast<unsigned char>(c);
        fuzz::check(byte >= 0x20 && byte != 0x7f, "the file name holds a control character");
        fuzz::check(std::string_view("<>:\"/\\|?*").find(c) == std::string_view::npos,
                    "the file name holds a replaced character");
    }
    // Each mark takes several bytes in UTF-8, so it is searched for as a string rather than in the
    // byte loop above.
    for (const char* mark : {"\u202a", "\u202b", "\u202c", "\u202d", "\u202e", "\u2066", "\u2067",
                             "\u2068", "\u2069"}) {
        fuzz::check(name.find(mark) == std::string::npos,
                    "the file name holds a bidirectional control");
    }
    const fs::path destination("/received");
    // Joining with an absolute name would drop the destination, and "a/b" would give the parent
    // "/received/a"; both fail the comparison below.
    const fs::path final_path = destination / utf8_path(name);
    fuzz::check(final_path.parent_path() == destination, "the file name leaves its folder");
}

void check_fields(const detail::OfferFields& fields) {
    fuzz::check(fields.size >= 0, "a negative size was accepted");
    fuzz::check(fields.chunk_size >= 1, "a chunk size below one was accepted");
    // Rounds up without adding to the size, which could overflow near the int64 maximum: size 10
    // with chunk size 4 gives 2, plus 1 for the remainder, so 3. The chunk size is checked first
    // because zero would divide by zero here.
    const std::int64_t needed =
        fields.size / fields.chunk_size + (fields.size % fields.chunk_size != 0 ? 1 : 0);
    // An empty file still counts as one chunk.
    fuzz::check(fields.chunks == (needed > 0 ? needed : 1), "chunks does not match the size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const json offer = json::parse(fuzz::input_text(data, size), nullptr, false);
    if (offer.is_discarded()) {
        return 0;
    }
    // Both readers run outside any try block, so they have to cope with every JSON value, even a
    // bare number or an array, without throwing.
    const std::string file_id = detail::offer_file_id(offer);
    const std::string name = detail::offer_safe_filename(offer);
    check_file_name(name);
    // The name has already been checked by now, so offers with an unusable ID test it too.
    if (!is_safe_file_id(file_id)) {
        return 0;
    }
    const fs::path destination("/received");
    const fs::path partial = partial_file_path(destination, name, file_id);
    fuzz::check(partial.parent_path() == destination, "the partial file leaves its folder");

    detail::OfferFields fields;
    try {
        // A std::runtime_error counts as a refused offer; any other exception type escapes and
        // ends the run.
        fields = detail::read_offer_fields(offer);
    } catch (const std::runtime_error&) {
        return 0;
    }
    check_fields(fields);
    static const Bytes master_key(32, 0x42);
    fuzz::check(derive_file_key(master_key, file_id, fields.salt).size() == 32,
                "a file key of the wrong length");
    return 0;
}
