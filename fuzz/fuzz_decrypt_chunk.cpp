// SPDX-License-Identifier: Apache-2.0
// decrypt_chunk opens what the relay's chunk store returns. The input gives the chunk's place
// (index and count), a mode and the bytes: either a sealed chunk as downloaded, or a plaintext
// that is sealed for real and then damaged at a chosen byte, which must never open.

#include <cstddef>
#include <cstdint>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_keys.hpp"
#include "fuzz/fuzz_support.hpp"
#include "velorin/crypto/crypto.hpp"

using namespace velorin;

namespace {

bool opens(std::int64_t index, std::int64_t total, ByteView sealed, Bytes& plaintext) {
    try {
        decrypt_chunk_into(fuzz::test_key(), fuzz::SESSION_ID, fuzz::FILE_ID, index, total, sealed,
                           plaintext);
        return true;
    } catch (const CryptoError&) {
        fuzz::check(plaintext.empty(), "a failed chunk left plaintext behind");
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto index = input.ConsumeIntegral<std::int64_t>();
    const auto total = input.ConsumeIntegral<std::int64_t>();
    const bool seal_first = input.ConsumeBool();
    const auto damage_at = input.ConsumeIntegral<std::size_t>();
    const auto damage = static_cast<std::uint8_t>(input.ConsumeIntegralInRange<int>(1, 255));
    const Bytes bytes = input.ConsumeRemainingBytes<std::uint8_t>();

    Bytes plaintext(7, 0x55);  // a reused buffer, as the download loop has
    if (!seal_first) {
        if (opens(index, total, bytes, plaintext)) {
            fuzz::check(plaintext.size() + CHUNK_OVERHEAD == bytes.size(),
                        "an opened chunk has the wrong size");
        }
        return 0;
    }
    Bytes sealed =
        encrypt_chunk(fuzz::test_key(), fuzz::SESSION_ID, fuzz::FILE_ID, index, total, bytes);
    fuzz::check(sealed.size() == bytes.size() + CHUNK_OVERHEAD, "sealed chunk of the wrong size");
    fuzz::check(opens(index, total, sealed, plaintext) && plaintext == bytes,
                "a chunk sealed here did not open to its plaintext");
    fuzz::check(!opens(index ^ 1, total, sealed, plaintext), "a chunk opened at another index");
    fuzz::check(!opens(index, total ^ 1, sealed, plaintext), "a chunk opened in another count");
    const Bytes truncated(sealed.begin(), sealed.end() - 1);
    fuzz::check(!opens(index, total, truncated, plaintext), "a truncated chunk opened");
    sealed[damage_at % sealed.size()] ^= damage;
    fuzz::check(!opens(index, total, sealed, plaintext), "a damaged chunk opened");
    return 0;
}
