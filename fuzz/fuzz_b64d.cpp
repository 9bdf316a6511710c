// SPDX-License-Identifier: Apache-2.0
// b64d reads pasted and received text: any bytes must decode or fail cleanly, and every byte
// string must survive a trip through b64e.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "velorin/common/encoding.hpp"

using namespace velorin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    const Bytes original(bytes.begin(), bytes.end());
    const std::string encoded = b64e(bytes);
    fuzz::check(b64d(encoded) == original, "b64d(b64e(x)) differs from x");
    fuzz::check(encoded.find('=') == std::string::npos, "b64e wrote padding");

    Bytes decoded;
    try {
        decoded = b64d(fuzz::input_text(data, size));
    } catch (const DecodeError&) {
        return 0;
    }
    // Lenient reading may skip characters, but never makes up more data than the text holds.
    fuzz::check(decoded.size() <= (size + 3) / 4 * 3, "b64d gave more bytes than the text holds");
    return 0;
}
