// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "velorin/common/encoding.hpp"

namespace velorin {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Shows bytes as hex digits, so that failure messages stay readable for input that is not valid
// UTF-8.
std::string hex_of(std::string_view text) {
    return hex_encode(as_bytes(text));
}

// ---- base64 ----------------------------------------------------------------------------------

struct B64Case {
    // The encoded input, which may hold blanks, line feeds or bytes outside ASCII.
    std::string text;
    std::optional<std::string> hex;  // no value: must fail
};

// Holds no state; it only ties the table's rows to the test body.
class B64Decode : public testing::TestWithParam<B64Case> {};

TEST_P(B64Decode, DecodesOrFails) {
    const B64Case& c = GetParam();
    // A row with an empty hex string expects success with no bytes, which is why failure is marked
    // by a missing value.
    if (c.hex) {
        EXPECT_EQ(hex_encode(b64d(c.text)), *c.hex) << "input: " << c.text;
    } else {
        EXPECT_THROW(b64d(c.text), DecodeError) << "input: " << c.text;
    }
}

// In "QR==" the letters stand for 010000 and 010001; the first eight bits are 0x41 and the last
// four are dropped. Counting the line feed, "QUJD\nRA" has 7 characters, which calls for one "=",
// but the open group "RA" needs two, so it fails. "QQ  " already has 4 characters, gets no padding
// and fails too.
INSTANTIATE_TEST_SUITE_P(
    Table, B64Decode,
    testing::Values(B64Case{"", ""}, B64Case{" ", ""}, B64Case{"QUJD", "414243"},
                    B64Case{"QQ", "41"}, B64Case{"QUI", "4142"}, B64Case{"QQ=", "41"},
                    B64Case{"QUJ-", "41427e"}, B64Case{"QUJ+", "41427e"}, B64Case{"_w", "ff"},
                    B64Case{"/w", "ff"},
                    // unused low bits of a short group are ignored
                    B64Case{"QR==", "41"},
                    // a group completed by "=" ends the data
                    B64Case{"QQ==QUJD", "41"}, B64Case{"QUI=QQ", "4142"},
                    // "=" before a group has two data characters is skipped
                    B64Case{"=QUJD", "414243"}, B64Case{"Q=UJD", "414243"},
                    // foreign ASCII is skipped, but counts toward the padding length
                    B64Case{"QU*J.D", "414243"}, B64Case{"QUJD\nRA==", "41424344"},
                    B64Case{"QUJD\nRA", std::nullopt}, B64Case{"QQ  ", std::nullopt},
                    // a lone data character, or a short group left open
                    B64Case{"Q", std::nullopt}, B64Case{"QUJDR", std::nullopt},
                    B64Case{"QQ=Q", std::nullopt},
                    // anything outside ASCII fails even where it would be skipped
                    B64Case{"QUJD\xc3\xa9", std::nullopt}, B64Case{"QQ==\x80", std::nullopt}));

TEST(B64Encode, Rfc4648VectorsWithoutPadding) {
    // The last row pins the URL alphabet: 0xfb 0xff splits into 62, 63 and, filled up with two
    // zero bits, 60, written "-", "_" and "8".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(b64e(as_bytes(plain)), encoded);
        EXPECT_EQ(as_text(b64d(encoded)), plain);
    }
}

TEST(B64Encode, RoundTripsEveryByteAndLength) {
    // The bytes 0 to 255 in order, so that the prefixes taken below bring in each byte value.
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<std::uint8_t>(i);
    // The bound is inclusive: lengths run from 0 to 256, which covers whole groups of three bytes
    // as well as one or two left over.
    for (std::size_t length = 0; length <= all.size(); ++length) {
        // A view into the array, not a copy, so the array must stay unchanged while it is in use.
        const ByteView part(all.data(), length);
        const std::string text = b64e(part);
        EXPECT_EQ(text.find('='), std::string::npos);
        EXPECT_EQ(b64d(text), Bytes(part.begin(), part.end())) << "length " << length;
    }
}

// ---- base32, hex -----------------------------------------------------------------------------

TEST(Base32, Rfc4648VectorsWithoutPadding) {
    // Six 0xff bytes are 48 one bits: nine groups of five give "7", and the three left over are
    // filled up to 11100, which is 28, written "4".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "MY"},
        {"fo", "MZXQ"},
        {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"},
        {"fooba", "MZXW6YTB"},
        {"foobar", "MZXW6YTBOI"},
        {"\xff\xff\xff\xff\xff\xff", "7777777774"},
    };
    for (const auto& [plain, encoded] : cases)
        EXPECT_EQ(base32_no_padding(as_bytes(plain)), encoded);
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    // The length is passed because the literal starts with a zero byte, and a string made without
    // it would be empty.
    EXPECT_EQ(hex_of(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
    EXPECT_EQ(hex_decode("000fA5Ff"), (Bytes{0x00, 0x0f, 0xa5, 0xff}));
    EXPECT_TRUE(hex_decode("").empty());
    // An odd number of digits is refused rather than padded; the next line has an even number but
    // a letter that is no hex digit.
    EXPECT_THROW(hex_decode("abc"), DecodeError);
    EXPECT_THROW(hex_decode("0g"), DecodeError);
}

// ---- canonical_json --------------------------------------------------------------------------

struct CanonicalCase {
    // The library's json type keeps object members sorted by key, so these rows cannot show that
    // the writer sorts; SortsOrderedInputToo does that.
    json value;
    std::string expected;
};

// Shared by the three tables below, each of which is instantiated under its own name.
class Canonical : public testing::TestWithParam<CanonicalCase> {};

TEST_P(Canonical, WritesExactBytes) {
    // Compared as text rather than as parsed JSON, so a change in spacing, escapes or number
    // format fails.
    EXPECT_EQ(canonical_json(GetParam().value), GetParam().expected);
}

// Objects are sorted at each level while arrays keep their order, and blanks in the source text
// vanish. Upper case comes before lower case, as in "A" before "a".
INSTANTIATE_TEST_SUITE_P(
    Structure, Canonical,
    testing::Values(
        CanonicalCase{json::parse(R"({"b":1,"a":[true,false,null],"A":{"z":"","y":-5}})"),
                      R"({"A":{"y":-5,"z":""},"a":[true,false,null],"b":1})"},
        CanonicalCase{json::parse(R"([ [], {}, [ {"k" : "v"} ] ])"), R"([[],{},[{"k":"v"}]])"},
        // code point order: U+FFFF sorts before U+1F600 (UTF-16 order would swap them)
        CanonicalCase{json::parse("{\"\xf0\x9f\x98\x80\":4,\"\xef\xbf\xbf\":3,\"\xc3\xa9\":2,"
                                  "\"z\":1,\"Z\":0}"),
                      R"({"Z":0,"z":1,"\u00e9":2,"\uffff":3,"\ud83d\ude00":4})"}));

// DEL is escaped although it is ASCII, while "/" is left alone. Characters above U+FFFF become
// surrogate pairs: U+10FFFF less 0x10000 is 0xFFFFF, whose two halves of ten one bits give dbff
// and dfff.
INSTANTIATE_TEST_SUITE_P(
    Strings, Canonical,
    testing::Values(CanonicalCase{json("a/b ~"), R"("a/b ~")"},
                    CanonicalCase{json("\"\\\b\f\n\r\t"), R"("\"\\\b\f\n\r\t")"},
                    CanonicalCase{json(std::string("\x00\x01\x1f\x7f", 4)),
                                  R"("\u0000\u0001\u001f\u007f")"},
                    CanonicalCase{json("caf\xc3\xa9"), R"("caf\u00e9")"},
                    CanonicalCase{json("\xe2\x80\xa8\xef\xbf\xbf"), R"("\u2028\uffff")"},
                    CanonicalCase{json("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
                    CanonicalCase{json("\xf4\x8f\xbf\xbf"), R"("\udbff\udfff")"}));

// Integers and doubles are told apart, so 0 gives "0" but 0.0 gives "0.0", and negative zero keeps
// its sign. Doubles get the shortest digits that read back to the same value. 1e15 and 0.0001 are
// still written out, while 1e16 and 1e-05 take an exponent with a sign and at least two digits.
INSTANTIATE_TEST_SUITE_P(
    Numbers, Canonical,
    testing::Values(
        CanonicalCase{json(0), "0"}, CanonicalCase{json(-5), "-5"},
        CanonicalCase{json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        CanonicalCase{json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        CanonicalCase{json(1.0), "1.0"}, CanonicalCase{json(-0.0), "-0.0"},
        CanonicalCase{json(0.0), "0.0"}, CanonicalCase{json(0.1), "0.1"},
        CanonicalCase{json(0.1 + 0.2), "0.30000000000000004"},
        CanonicalCase{json(123.456), "123.456"},
        CanonicalCase{json(1766257123.456789), "1766257123.456789"},
        CanonicalCase{json(0.0001), "0.0001"}, CanonicalCase{json(1e-05), "1e-05"},
        CanonicalCase{json(2.5e-07), "2.5e-07"}, CanonicalCase{json(1e15), "1000000000000000.0"},
        CanonicalCase{json(1e16), "1e+16"}, CanonicalCase{json(-1.5e300), "-1.5e+300"},
        CanonicalCase{json(5e-324), "5e-324"}, CanonicalCase{json(json::parse("2.50")), "2.5"}));

TEST(CanonicalJson, SortsOrderedInputToo) {
    // This type keeps the order of insertion, "b" before "a" and "d" before "c", so the writer
    // itself has to sort, nested objects included.
    const ordered_json value = ordered_json::parse(R"({"b":{"d":1,"c":2},"a":0})");
    EXPECT_EQ(canonical_json(value), R"({"a":0,"b":{"c":2,"d":1}})");
}

TEST(CanonicalJson, ReadsBackToTheSameValue) {
    // Mixes a fraction, exponents, a control character, a character beyond U+FFFF and a slash, so
    // that each must survive both writing and parsing.
    const json value = json::parse(
        "{\"t\":1766257123.456789,\"n\":[1,-2,3.5e-9,1e300],\"s\":\"\\u0007\xf0\x9f\x98\x80/\"}");
    const std::string text = canonical_json(value);
    EXPECT_EQ(json::parse(text), value);
    // Writing the parsed text again must give the same bytes, which is stricter than the equality
    // of values above.
    EXPECT_EQ(canonical_json(json::parse(text)), text);
}

TEST(CanonicalJson, RejectsWhatHasNoCanonicalForm) {
    // In order: a byte that never occurs in UTF-8, an overlong "/", the surrogate U+D800, a
    // sequence cut short, and U+110000, just past the last code point.
    const std::string bad_utf8[] = {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82",
                                    "\xf4\x90\x80\x80"};
    for (const std::string& bad : bad_utf8) {
        // The bad bytes are tried as part of a string, then as a member's name, then through the
        // ASCII writer.
        EXPECT_THROW(canonical_json(json("ok" + bad)), DecodeError) << hex_of(bad);
        EXPECT_THROW(canonical_json(json{{bad, 1}}), DecodeError) << hex_of(bad);
        EXPECT_THROW(ascii_json(ordered_json{{"k", bad}}, false), DecodeError) << hex_of(bad);
    }
    // JSON has no notation for NaN or infinity; the next check hides the infinity inside an array.
    EXPECT_THROW(canonical_json(json(std::nan(""))), DecodeError);
    EXPECT_THROW(canonical_json(json::array({1, std::numeric_limits<double>::infinity()})),
                 DecodeError);
}

// ---- plain writers ---------------------------------------------------------------------------

TEST(AsciiJson, KeepsMemberOrderWithEitherSeparators) {
    ordered_json value;
    value["v"] = 1;
    value["pair"] = "VL1-\xc3\xa9/\x7f";
    // The list becomes an array because its elements are not all pairs of a name and a value.
    value["list"] = {1, 0.5, nullptr};
    // The empty object has to be asked for, since a fresh member is null.
    value["empty"] = ordered_json::object();
    // The flag changes only the separators: false gives "," and ":", true adds a blank after each.
    // Members stay in the order they were added.
    EXPECT_EQ(ascii_json(value, false),
              R"({"v":1,"pair":"VL1-\u00e9/\u007f","list":[1,0.5,null],"empty":{}})");
    EXPECT_EQ(ascii_json(value, true),
              R"({"v": 1, "pair": "VL1-\u00e9/\u007f", "list": [1, 0.5, null], "empty": {}})");
    EXPECT_EQ(ascii_json(ordered_json{{"k", "\t\xf0\x9f\x98\x80"}}, true),
              R"({"k": "\t\ud83d\ude00"})");
}

TEST(CompactJson, NeverThrows) {
    EXPECT_EQ(compact_json(json::parse(R"({"b":[1,2.0],"a":"x"})")), R"({"a":"x","b":[1,2.0]})");
    // canonical_json refuses this value and the next. Here the bad byte becomes U+FFFD and NaN
    // becomes null.
    EXPECT_EQ(compact_json(json("a\xff")), R"("a\ufffd")");
    EXPECT_EQ(compact_json(json::array({std::nan(""), 1})), "[null,1]");
}

// ---- UTF-8 -----------------------------------------------------------------------------------

TEST(Utf8, ReplacesEachMaximalInvalidSubsequence) {
    // The UTF-8 bytes of U+FFFD, the replacement character.
    const std::string fffd = "\xef\xbf\xbd";
    const std::pair<std::string, std::string> cases[] = {
        {"plain \xc3\xa9 \xf0\x9f\x98\x80", "plain \xc3\xa9 \xf0\x9f\x98\x80"},
        {"a\xe2\x82", "a" + fffd},                        // truncated sequence: one replacement
        {"\xe2\x82z", fffd + "z"},                        // cut short by an ASCII byte
        {"\xc0\xaf", fffd + fffd},                        // overlong lead bytes are invalid alone
        {"\xed\xa0\x80", fffd + fffd + fffd},             // surrogate: lead, then two strays
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xf0\x9f\x98", fffd},
        {"\x80\xbf", fffd + fffd},
        {"\xff", fffd},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(utf8_replace_invalid(input), expected) << hex_of(input);
        // No row holds U+FFFD in its input, so input equals expected exactly when there was
        // nothing to replace.
        EXPECT_EQ(is_valid_utf8(input), input == expected) << hex_of(input);
    }
    EXPECT_TRUE(is_valid_utf8(""));
    // U+10FFFF, the last code point.
    EXPECT_TRUE(is_valid_utf8("\xf4\x8f\xbf\xbf"));
    // U+0800, the first code point that needs three bytes; the bytes just below it, two lines on,
    // would spell U+07FF.
    EXPECT_TRUE(is_valid_utf8("\xe0\xa0\x80"));
    EXPECT_FALSE(is_valid_utf8("\xe0\x9f\xbf"));  // overlong three-byte form
}

TEST(ParseOutsideJson, RefusesNestingBeyondTheLimitAndNothingElse) {
    // Wraps the inner text in that many arrays: a depth of 2 gives "[[1]]".
    const auto nested = [](int depth, std::string_view inner = "1") {
        return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    // The limit itself is still accepted; only one level more is refused.
    EXPECT_FALSE(parse_outside_json(nested(MAX_OUTSIDE_JSON_DEPTH)).is_discarded());
    EXPECT_TRUE(parse_outside_json(nested(MAX_OUTSIDE_JSON_DEPTH + 1)).is_discarded());
    // The second argument replaces the default limit, so three levels fail against 2.
    EXPECT_TRUE(parse_outside_json(nested(3), 2).is_discarded());
    // Brackets inside strings, escaped quotes included, are text, not nesting.
    const std::string text = R"({"a": "[[[[\"{{{{", "b": [1]})";
    // The real depth is 2, the object and the array in "b". Counting any bracket in the string
    // would go over the limit given here.
    EXPECT_EQ(parse_outside_json(text, 2), nlohmann::json::parse(text));
    // Broken or empty text is reported by a discarded value too, not by an exception, so callers
    // have to test for it.
    EXPECT_TRUE(parse_outside_json("{\"a\": ").is_discarded());
    EXPECT_TRUE(parse_outside_json("").is_discarded());
}

}  // namespace
}  // namespace velorin
