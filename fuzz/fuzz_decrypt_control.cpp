// SPDX-License-Identifier: Apache-2.0
// decrypt_control opens what the relay hands over as a peer's envelope. The first byte picks
// what the rest is: an envelope as received (any JSON), or a payload that is sealed for real
// first, so that the reading behind the authentication check is reached as well.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_keys.hpp"
#include "fuzz/fuzz_support.hpp"
#include "velorin/crypto/crypto.hpp"

using namespace velorin;
using nlohmann::json;

namespace {

void open_received(const json& envelope) {
    try {
        const json payload = decrypt_control(fuzz::test_key(), fuzz::SESSION_ID, envelope);
        fuzz::check(payload.is_object(), "an opened payload is not an object");
    } catch (const CryptoError&) {
    }
}

void seal_and_open(const json& payload) {
    nlohmann::ordered_json sealed;
    try {
        sealed = encrypt_control(fuzz::test_key(), fuzz::SESSION_ID, fuzz::SENDER, payload,
                                 fuzz::test_nonce());
    } catch (const DecodeError&) {
        return;  // not writable as canonical JSON
    }
    // Through its wire text, as the receiver gets it.
    const json envelope = json::parse(sealed.dump());
    json opened;
    try {
        opened = decrypt_control(fuzz::test_key(), fuzz::SESSION_ID, envelope);
    } catch (const CryptoError&) {
        fuzz::check(!payload.is_object(), "an envelope sealed here did not open");
        return;
    }
    fuzz::check(payload.is_object(), "a payload that is not an object was accepted");
    fuzz::check(opened == payload, "the opened payload differs from the sealed one");
    try {
        (void)decrypt_control(fuzz::test_key(), "ZZZZZZZZZZ", envelope);
        fuzz::fail("an envelope opened for another session");
    } catch (const CryptoError&) {
    }
    json reflected = envelope;
    reflected["sender"] = "ZZZZZZZZ";
    try {
        (void)decrypt_control(fuzz::test_key(), fuzz::SESSION_ID, reflected);
        fuzz::fail("an envelope opened under a changed sender");
    } catch (const CryptoError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const json value = json::parse(fuzz::input_text(data + 1, size - 1), nullptr, false);
    if (value.is_discarded()) {
        return 0;
    }
    if (data[0] & 1) {
        seal_and_open(value);
    } else {
        open_received(value);
    }
    return 0;
}
