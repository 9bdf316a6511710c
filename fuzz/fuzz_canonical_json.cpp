// SPDX-License-Identifier: Apache-2.0
// Whatever JSON arrives, its canonical text must read back as an equal value and be a fixed
// point: signatures and MACs are computed over it on both ends.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.hpp"
#include "velorin/common/encoding.hpp"

using namespace velorin;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::input_text(data, size);

    const std::string repaired = utf8_replace_invalid(text);
    fuzz::check(is_valid_utf8(repaired), "utf8_replace_invalid gave invalid UTF-8");
    fuzz::check(!is_valid_utf8(text) || repaired == text, "valid UTF-8 was changed");

    const json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        return 0;
    }
    // For showing outside values: must never throw.
    (void)compact_json(value);

    std::string first;
    try {
        first = canonical_json(value);
    } catch (const DecodeError&) {
        return 0;  // invalid UTF-8 or a number that is not finite
    }
    for (const char c : first) {
        fuzz::check(c >= 0x20 && c <= 0x7e, "canonical text holds a character outside ASCII");
    }
    const json again = json::parse(first, nullptr, false);
    fuzz::check(!again.is_discarded(), "canonical text does not parse");
    fuzz::check(again == value, "canonical text reads back as another value");
    fuzz::check(canonical_json(again) == first, "canonical text is not a fixed point");
    return 0;
}
