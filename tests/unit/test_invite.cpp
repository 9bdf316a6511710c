// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>

#include "velorin/common/encoding.hpp"
#include "velorin/contacts/invite.hpp"

namespace velorin {
namespace {

// Covers writing and reading invites, which are "QVL1-" followed by base64 of a JSON object with
// the pairing code and the relay access. create_relay_invite builds one; parse_invite reads it
// back, also takes a bare pairing code, and refuses bad input with an InputError. Small helpers
// open an invite's JSON, wrap hand-written JSON as an invite, and turn the outcome of a parse into
// text that can be compared. The constants for the code and its printed form must stay in step,
// since nearly every expectation is built from them.
const PairCode CODE{"ABCDEFGHIJ", "KLMNOPQRSTUVWXYZ234567ABCDEFGHIJ"};
// The same code as CODE in printed form: the first ten characters stay whole, and the other 32 are
// split into eight groups of four.
const std::string DISPLAY = "VL1-ABCDEFGHIJ-KLMN-OPQR-STUV-WXYZ-2345-67AB-CDEF-GHIJ";

// These messages are compared in full, so a change of wording in the parser has to be made here
// too.
const char* const TOO_SHORT =
    "Pairing code is too short. Paste the whole invite (it starts with QVL1-) or pairing "
    "code (VL1-).";
const char* const INVALID_CHARS = "Pairing code has invalid characters.";
const char* const UNREADABLE =
    "This invite could not be read. Paste the full invite that starts with QVL1.";
const char* const UNSUPPORTED =
    "This invite has a format that this version of Velorin Transfer does not support.";
const char* const MISSING_ACCESS =
    "This invite lacks the relay access details. Ask for a new invite.";
const char* const BAD_EXPIRY = "This invite has an expiry time that is not a whole number.";

// Drops the five characters of "QVL1-" before decoding. substr throws when the text is shorter
// than that, so this takes only whole invites.
std::string _body_json(const std::string& invite) {
    return std::string(as_text(b64d(invite.substr(5))));
}

// The JSON is not checked here, which lets the tests build bodies that create_relay_invite would
// not write.
std::string _invite_of(std::string_view json_text) {
    return "QVL1-" + b64e(as_bytes(json_text));
}

// Only InputError is caught, so an exception of another type fails the test instead of passing for
// a refusal. "(parsed)" equals none of the messages, so an unexpected success shows up as a
// mismatch.
std::string _message_of(const std::string& text) {
    try {
        parse_invite(text);
    } catch (const InputError& error) {
        return error.what();
    }
    return "(parsed)";
}

TEST(CreateRelayInvite, WritesOnlyTheGivenMembersSortedAndTrimmed) {
    const std::string bare =
        create_relay_invite(CODE, " https://relay.example \n", "\ttok ", "  ", " ");
    // Optional values that are blank after trimming are left out altogether, not written as empty
    // texts. The comparison is on the raw text, so member order and the lack of spaces count as
    // well.
    EXPECT_EQ(_body_json(bare),
              R"({"pair":")" + DISPLAY +
                  R"(","relay_token":"tok","relay_url":"https://relay.example","v":1})");

    const std::string full = create_relay_invite(CODE, "https://r", "tok", " https://api ", " ct ",
                                                 1766257123, 1781809123);
    EXPECT_EQ(_body_json(full), R"({"api_url":"https://api","contact_expires_at":1781809123,)"
                                R"("contact_token":"ct","expires_at":1766257123,"pair":")" +
                                    DISPLAY +
                                    R"(","relay_token":"tok","relay_url":"https://r","v":1})");
    ASSERT_TRUE(full.starts_with("QVL1-"));
    // After the prefix only the URL-safe base64 alphabet may appear, without "=" padding. The cast
    // matters because isalnum is undefined for negative char values.
    for (const char c : full.substr(5)) {
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
    }

    // Empty access is written as empty texts; the parser refuses it later.
    const std::string empty = create_relay_invite(CODE, "", "");
    EXPECT_EQ(_body_json(empty),
              R"({"pair":")" + DISPLAY + R"(","relay_token":"","relay_url":"","v":1})");
    EXPECT_EQ(_message_of(empty), MISSING_ACCESS);
}

TEST(ParseInvite, RoundTripsWhatCreateWrote) {
    // Whitespace around the pasted text and around each value is dropped. The expiry times 0 and
    // -5 come back as given: they are neither taken for missing nor refused as past.
    const PairInvite full = parse_invite(
        " \r\n" + create_relay_invite(CODE, " https://r/ ", " tok ", "https://api", "ct", 0, -5) +
        "\n\t");
    EXPECT_EQ(full, (PairInvite{CODE, "https://r/", "tok", "https://api", "ct", 0, -5}));

    const PairInvite minimal = parse_invite(create_relay_invite(CODE, "https://r", "tok"));
    // Left-out members read back as empty text for the API values and as nullopt for the times.
    EXPECT_EQ(minimal, (PairInvite{CODE, "https://r", "tok", "", "", std::nullopt, std::nullopt}));

    const std::string text = create_relay_invite(CODE, "https://r", "tok");
    // Only the prefix ignores letter case. The body is passed on unchanged, because case carries
    // data in base64.
    for (const char* prefix : {"qvl1-", "Qvl1-", "qVL1-"}) {
        EXPECT_EQ(parse_invite(prefix + text.substr(5)), minimal) << prefix;
    }
}

TEST(ParseInvite, BarePairingCodeHasNoAccessDetails) {
    // Case, separators and the VL1 mark are all optional in a bare code. The result equals a
    // PairInvite made from the code alone, so every access member keeps its default.
    for (const std::string& text : {DISPLAY, "  " + DISPLAY + "\r\n",
                                    std::string("vl1 abcdefghij klmnopqrstuvwxyz234567abcdefghij"),
                                    std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJ")}) {
        EXPECT_EQ(parse_invite(text), PairInvite{CODE}) << text;
    }
}

TEST(ParseInvite, ReadsOtherValueTypesAndExpiryForms) {
    // 1.0 counts as version 1, a numeric token becomes text, and null reads as empty. Both expiry
    // forms give 12: the padded text is trimmed and 12.9 loses its fraction.
    const PairInvite invite = parse_invite(_invite_of(
        R"({"v":1.0,"pair":")" + DISPLAY +
        R"(","relay_url":"https://r","relay_token":7,"api_url":null,"expires_at":"  12 ","contact_expires_at":12.9})"));
    EXPECT_EQ(invite.relay_token, "7");
    EXPECT_EQ(invite.api_url, "");
    EXPECT_EQ(invite.expires_at, 12);
    EXPECT_EQ(invite.contact_expires_at, 12);

    // A null expiry and an absent one both read as nullopt.
    const PairInvite nulls =
        parse_invite(_invite_of(R"({"v":1,"pair":")" + DISPLAY +
                                R"(","relay_url":"r","relay_token":"t","expires_at":null})"));
    EXPECT_EQ(nulls.expires_at, std::nullopt);
    EXPECT_EQ(nulls.contact_expires_at, std::nullopt);
}

TEST(ParseInvite, FailsWithTheFirstFailingCheck) {
    // The token has a recognizable value so that the loop below can search the messages for it.
    const std::string pair = R"("pair":")" + DISPLAY + R"(")";
    const std::string access = R"("relay_url":"https://r","relay_token":"secret-token")";
    // The rows fix the order of the checks: readable body, object with version, pairing code,
    // access, expiry. For example, {"v":1} lacks both code and access but reports the code. The
    // version must be a number, so "1" and true are refused. Expiry values beyond 64 bits, such as
    // 1e300, are refused and not wrapped or clamped.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"", TOO_SHORT},
        {"   \n", TOO_SHORT},
        {"hello there", TOO_SHORT},
        {"my code VL1-ABCDEFGHIJ-KLMN-OPQR-STUV-WXYZ-2345-67AB-CDEF-GHIJ", INVALID_CHARS},
        {"QVL1-", UNREADABLE},
        {"QVL1-!!!", UNREADABLE},
        {"QVL1-Q", UNREADABLE},  // truncated base64 group
        {_invite_of("not json"), UNREADABLE},
        {_invite_of("{\"v\":1,\"pair\":\"\xff\"}"), UNREADABLE},
        {"QVL1-" + b64e(as_bytes(R"({"v":1,"pair":"x"})")).substr(0, 10), UNREADABLE},
        {"QVL1-\u00e9\u00e9\u00e9\u00e9", UNREADABLE},
        {_invite_of("[1]"), UNSUPPORTED},
        {_invite_of("\"text\""), UNSUPPORTED},
        {_invite_of("{" + pair + "," + access + "}"), UNSUPPORTED},
        {_invite_of(R"({"v":2,)" + pair + "," + access + "}"), UNSUPPORTED},
        {_invite_of(R"({"v":"1",)" + pair + "," + access + "}"), UNSUPPORTED},
        {_invite_of(R"({"v":true,)" + pair + "," + access + "}"), UNSUPPORTED},
        {_invite_of(R"({"v":1})"), TOO_SHORT},
        {_invite_of(R"({"v":1,"pair":["VL1"],"relay_url":"","relay_token":""})"), TOO_SHORT},
        {_invite_of(R"({"v":1,"pair":"VL1-0000000000-0000-0000-0000-0000-0000-0000-0000-0000",)" +
                    access + "}"),
         INVALID_CHARS},
        {_invite_of(R"({"v":1,)" + pair + R"(,"relay_url":"https://r","relay_token":"  "})"),
         MISSING_ACCESS},
        {_invite_of(R"({"v":1,)" + pair + R"(,"relay_token":"secret-token"})"), MISSING_ACCESS},
        {_invite_of(R"({"v":1,)" + pair + "," + access + R"(,"expires_at":"abc"})"), BAD_EXPIRY},
        {_invite_of(R"({"v":1,)" + pair + "," + access + R"(,"expires_at":""})"), BAD_EXPIRY},
        {_invite_of(R"({"v":1,)" + pair + "," + access + R"(,"expires_at":[1]})"), BAD_EXPIRY},
        {_invite_of(R"({"v":1,)" + pair + "," + access + R"(,"expires_at":1e300})"), BAD_EXPIRY},
        {_invite_of(R"({"v":1,)" + pair + "," + access +
                    R"(,"contact_expires_at":99999999999999999999})"),
         BAD_EXPIRY},
    };
    for (const auto& c : cases) {
        const std::string message = _message_of(c.text);
        EXPECT_EQ(message, c.message) << c.text;
        // Whichever check fails, the error text must not repeat the invite's token.
        EXPECT_EQ(message.find("secret-token"), std::string::npos);
    }
}

}  // namespace
}  // namespace velorin
