// SPDX-License-Identifier: Apache-2.0
// parse_pair_code reads what people paste: it either refuses with an InputError or gives a code
// of the right shape whose display form reads back as the same code.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "velorin/crypto/crypto.hpp"

using namespace velorin;

namespace {

bool is_base32(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PairCode code;
    try {
        code = parse_pair_code(fuzz::input_text(data, size));
    } catch (const InputError&) {
        return 0;
    }
    fuzz::check(code.session_id.size() == ROOM_CHARS, "session ID of the wrong length");
    fuzz::check(code.secret.size() == SECRET_CHARS, "secret of the wrong length");
    fuzz::check(std::all_of(code.session_id.begin(), code.session_id.end(), is_base32) &&
                    std::all_of(code.secret.begin(), code.secret.end(), is_base32),
                "code outside the base32 alphabet");
    fuzz::check(parse_pair_code(code.display()) == code, "display form reads back differently");
    fuzz::check(derive_pairing_key(code).size() == 32, "pairing key of the wrong length");
    return 0;
}
