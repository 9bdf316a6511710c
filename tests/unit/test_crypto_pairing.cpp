// SPDX-License-Identifier: Apache-2.0
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "velorin/crypto/crypto.hpp"

namespace velorin {
namespace {

// Exercises pair codes from text to key: parsing what a user might paste, generating new codes,
// and deriving the pairing key from one. A table of inputs runs through a single parameterized
// test that expects either KNOWN or an exact InputError message. The generation test feeds each
// new code's display form back into the parser, so the two must agree on layout. The remaining
// tests check the length, alphabet and freshness of identifiers and salts, and that both halves of
// a code affect the derived key.
const PairCode KNOWN{"YD764ERUKY", "SLA675IPXSHTPPEDMRO57L4W3G2TGC5L"};

struct ParseCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and use only
    // letters, digits and underscores.
    const char* name;
    std::string input;
    const char* error;  // nullptr: parses to KNOWN
};

class ParsePairCode : public testing::TestWithParam<ParseCase> {};

TEST_P(ParsePairCode, GivesTheCodeOrTheUserFacingError) {
    const ParseCase& c = GetParam();
    if (c.error == nullptr) {
        const PairCode code = parse_pair_code(c.input);
        EXPECT_EQ(code, KNOWN);
        EXPECT_EQ(code.display(), "VL1-YD764ERUKY-SLA6-75IP-XSHT-PPED-MRO5-7L4W-3G2T-GC5L");
        return;
    }
    try {
        parse_pair_code(c.input);
        // FAIL returns from the test, so an input that parses by mistake is reported here. An
        // exception other than InputError is not caught below and fails the test through
        // GoogleTest.
        FAIL() << "parsed";
    } catch (const InputError& error) {
        EXPECT_STREQ(error.what(), c.error);
    }
}

constexpr const char* TOO_SHORT =
    "Pairing code is too short. Paste the whole invite (it starts with QVL1-) or pairing "
    "code (VL1-).";
constexpr const char* INVALID = "Pairing code has invalid characters.";

// Letters and digits are counted after separators, non-ASCII bytes and one leading VL1 are
// dropped. A code needs 42 of them, 10 for the session and 32 for the secret; the 41_usable case
// has 10 + 31 and is too short. Characters past the 42nd are ignored, even invalid ones, which is
// why "-0189" at the end still parses. A second VL1 or a word before the prefix stays in the
// count, and its 1 is outside the alphabet.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParsePairCode,
    testing::Values(
        ParseCase{"canonical", "VL1-YD764ERUKY-SLA6-75IP-XSHT-PPED-MRO5-7L4W-3G2T-GC5L", nullptr},
        ParseCase{"lower_case_spaces", "vl1 yd764eruky sla6 75ip xsht pped mro5 7l4w 3g2t gc5l",
                  nullptr},
        ParseCase{"no_prefix", "YD764ERUKY-SLA6-75IP-XSHT-PPED-MRO5-7L4W-3G2T-GC5L", nullptr},
        ParseCase{"run_together", "YD764ERUKYSLA675IPXSHTPPEDMRO57L4W3G2TGC5L", nullptr},
        ParseCase{"line_breaks_and_symbols",
                  "  VL1\r\n_YD764\tERUKY/SLA6.75IP:XSHT\xE2\x80\x94PPED MRO5\n7L4W3G2T GC5L \n",
                  nullptr},
        ParseCase{"non_ascii_letters_vanish",
                  "VL1-YD764\xC3\x84"
                  "ERUKY-SLA6-75IP-XSHT-\xC3\xA9PPED-MRO5-7L4W-3G2T-GC5L",
                  nullptr},
        ParseCase{"trailing_word_dropped",
                  "VL1-YD764ERUKY-SLA6-75IP-XSHT-PPED-MRO5-7L4W-3G2T-GC5L thanks", nullptr},
        ParseCase{"empty", "", TOO_SHORT},
        ParseCase{"symbols_only", "--- !!! ### --- ***", TOO_SHORT},
        ParseCase{"prefix_only", "VL1-", TOO_SHORT},
        ParseCase{"41_usable", "VL1-YD764ERUKY-SLA6-75IP-XSHT-PPED-MRO5-7L4W-3G2T-GC5", TOO_SHORT},
        ParseCase{"zero_in_secret", "VL1-YD764ERUKY-SLA6-75IP-XSHT-PPED-MRO5-7L4W-3G2T-GC50",
                  INVALID},
        ParseCase{"one_in_session", "VL1-YD764ERUK1-SLA6-75IP-XSHT-PPED-MRO5-7L4W-3G2T-GC5L",
                  INVALID},
        ParseCase{"eight_and_nine", "YD764ERUKY-SLA6-75IP-XSHT-PPED-MRO5-7L4W-3G2T-GC89", INVALID},
        ParseCase{"invalid_after_42nd_ignored",
                  "VL1-YD764ERUKY-SLA6-75IP-XSHT-PPED-MRO5-7L4W-3G2T-GC5L-0189", nullptr},
        ParseCase{"word_before_prefix",
                  "code VL1-YD764ERUKY-SLA6-75IP-XSHT-PPED-MRO5-7L4W-3G2T-GC5L", INVALID},
        ParseCase{"prefix_removed_once",
                  "VL1-VL1-YD764ERUKY-SLA6-75IP-XSHT-PPED-MRO5-7L4W-3G2T-GC5L", INVALID}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// True for empty text as well, so callers assert the length separately.
bool all_of_alphabet(const std::string& text, std::string_view alphabet) {
    return text.find_first_not_of(alphabet) == std::string::npos;
}

constexpr std::string_view BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view URL_SAFE =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(PairCodeGeneration, FormsAndRoundTrip) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const PairCode code = generate_pair_code();
        ASSERT_EQ(code.session_id.size(), ROOM_CHARS);
        ASSERT_EQ(code.secret.size(), SECRET_CHARS);
        ASSERT_TRUE(all_of_alphabet(code.session_id + code.secret, BASE32));
        // Ten base32 characters carry 50 bits, two more than six whole bytes. The last character
        // therefore has its two low bits clear, leaving values 0, 4, 8 and so on up to 28, which
        // are these eight characters.
        ASSERT_NE(std::string_view("AEIMQUY4").find(code.session_id.back()), std::string_view::npos)
            << code.session_id;
        const std::string display = code.display();
        // The prefix with its dash takes 4, the session 10, and eight groups of a dash plus four
        // characters take 40: 4 + 10 + 40 = 54.
        ASSERT_EQ(display.size(), 54u);
        ASSERT_EQ(parse_pair_code(display), code);
        seen.insert(code.secret);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Identifiers, LengthsAlphabetsAndFreshness) {
    std::set<std::string> client_ids;
    std::set<std::string> file_ids;
    for (int i = 0; i < 100; ++i) {
        const std::string client_id = new_client_id();
        const std::string file_id = new_file_id();
        ASSERT_EQ(client_id.size(), 8u);
        ASSERT_TRUE(all_of_alphabet(client_id, BASE32)) << client_id;
        // Unpadded base64 needs 22 characters for 16 bytes.
        ASSERT_EQ(file_id.size(), 22u);
        ASSERT_TRUE(all_of_alphabet(file_id, URL_SAFE)) << file_id;
        ASSERT_EQ(new_file_salt().size(), 16u);
        client_ids.insert(client_id);
        file_ids.insert(file_id);
    }
    EXPECT_EQ(file_ids.size(), 100u);
    EXPECT_GT(client_ids.size(), 95u);  // 40 random bits: a collision in 100 is vanishingly rare
}

TEST(PairingKey, BoundToSessionAndSecret) {
    const SecureBytes key = derive_pairing_key(KNOWN);
    EXPECT_EQ(key.size(), 32u);
    PairCode other_session = KNOWN;
    // KNOWN has Y here and S at the start of its secret, so Z changes one character in each copy
    // and stays within the alphabet.
    other_session.session_id[0] = 'Z';
    PairCode other_secret = KNOWN;
    other_secret.secret[0] = 'Z';
    EXPECT_FALSE(derive_pairing_key(other_session) == key);
    EXPECT_FALSE(derive_pairing_key(other_secret) == key);
    EXPECT_TRUE(derive_pairing_key(KNOWN) == key);
}

}  // namespace
}  // namespace velorin
