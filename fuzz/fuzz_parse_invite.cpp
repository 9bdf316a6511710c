// SPDX-License-Identifier: Apache-2.0
// parse_invite reads what people paste: it either refuses with an InputError or gives an invite
// that, written out again, reads back as the same invite.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "velorin/contacts/invite.hpp"

using namespace velorin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PairInvite invite;
    try {
        invite = parse_invite(fuzz::input_text(data, size));
    } catch (const InputError&) {
        return 0;
    }
    // The token alone decides which of the two written forms is used below, so the next two checks
    // tie the other relay fields to it.
    const bool bare = invite.relay_token.empty();
    fuzz::check(
        !bare || (invite.relay_url.empty() && invite.api_url.empty() &&
                  invite.contact_token.empty() && !invite.expires_at && !invite.contact_expires_at),
        "an invite without a relay token carries relay details");
    fuzz::check(bare || !invite.relay_url.empty(), "a relay invite without a relay URL");
    // A bare code is written by display(), which is given no relay fields. The first check above
    // must hold, or those fields would be lost here and the last comparison would fail.
    const std::string written =
        bare ? invite.pair_code.display()
             : create_relay_invite(invite.pair_code, invite.relay_url, invite.relay_token,
                                   invite.api_url, invite.contact_token, invite.expires_at,
                                   invite.contact_expires_at);
    PairInvite again;
    // Refusing raw input is a normal outcome, but refusing text made from an accepted invite is a
    // failure, so this catch aborts instead of returning.
    try {
        again = parse_invite(written);
    } catch (const InputError&) {
        fuzz::fail("a written invite does not read back");
    }
    fuzz::check(again == invite, "a written invite reads back as another invite");
    return 0;
}
