// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "velorin/common/lenient_json.hpp"

namespace velorin {
namespace {

using nlohmann::json;

// Checks the tolerant JSON readers, which turn odd or missing values into a fallback instead of
// throwing. Integer conversion is driven by one parameterised test that holds each value against
// both safe_int and optional_int, so the two cannot drift apart. The later tests cover what counts
// as empty, how a value becomes text, and the member lookups, where those two ideas meet.
constexpr std::int64_t FALLBACK = -777;
constexpr std::int64_t INT64_MAX_VALUE = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT64_MIN_VALUE = std::numeric_limits<std::int64_t>::min();

struct IntCase {
    json value;
    std::optional<std::int64_t> expected;  // no value: not convertible
};

// Holds no state; it only gives TEST_P its parameter type. Each IntCase then runs as a test of its
// own, in the suites instantiated below.
class SafeInt : public testing::TestWithParam<IntCase> {};

TEST_P(SafeInt, ConvertsOrFallsBack) {
    const IntCase& c = GetParam();
    // A row without an expected number must come back as FALLBACK. No row expects -777 itself, so
    // a fallback cannot pass for a converted value.
    EXPECT_EQ(safe_int(c.value, FALLBACK), c.expected.value_or(FALLBACK)) << c.value.dump();
    EXPECT_EQ(optional_int(&c.value), c.expected) << c.value.dump();
}

// Fractions are cut towards zero: 2.9 gives 2, -2.9 gives -2 and -0.5 gives 0. The edges are
// tested on both sides: as a double, -2^63 is exact and fits, while 2^63 is one more than the
// largest int64 and must be refused before any cast, which would be undefined. NaN has no value
// for the same reason.
INSTANTIATE_TEST_SUITE_P(
    Numbers, SafeInt,
    testing::Values(IntCase{json(42), 42}, IntCase{json(-3), -3},
                    IntCase{json(INT64_MIN_VALUE), INT64_MIN_VALUE},
                    IntCase{json(std::uint64_t{9223372036854775807u}), INT64_MAX_VALUE},
                    IntCase{json(std::uint64_t{9223372036854775808u}), std::nullopt},
                    IntCase{json(2.9), 2}, IntCase{json(-2.9), -2}, IntCase{json(-0.5), 0},
                    IntCase{json(1766257123.456789), 1766257123},
                    IntCase{json(-9223372036854775808.0), INT64_MIN_VALUE},
                    IntCase{json(9223372036854775808.0), std::nullopt},
                    IntCase{json(1e300), std::nullopt}, IntCase{json(std::nan("")), std::nullopt},
                    IntCase{json(true), 1}, IntCase{json(false), 0}));

// Blanks around the text are dropped, then one optional sign and decimal digits must fill the
// rest. "007" is therefore 7, not octal, and "1.5" is refused although the number 2.9 above is
// accepted and cut.
INSTANTIATE_TEST_SUITE_P(
    Texts, SafeInt,
    testing::Values(IntCase{json("17"), 17}, IntCase{json(" \t-17\r\n"), -17},
                    IntCase{json("+5"), 5}, IntCase{json("007"), 7}, IntCase{json("-0"), 0},
                    IntCase{json("9223372036854775807"), INT64_MAX_VALUE},
                    IntCase{json("-9223372036854775808"), INT64_MIN_VALUE},
                    IntCase{json("9223372036854775808"), std::nullopt},
                    IntCase{json("1.5"), std::nullopt}, IntCase{json("1e3"), std::nullopt},
                    IntCase{json("1_000"), std::nullopt}, IntCase{json("0x10"), std::nullopt},
                    IntCase{json("+-1"), std::nullopt}, IntCase{json("- 1"), std::nullopt},
                    IntCase{json("1 2"), std::nullopt}, IntCase{json("+"), std::nullopt},
                    IntCase{json("   "), std::nullopt},
                    // only ASCII blanks and digits count (U+00A0, Arabic-Indic three)
                    IntCase{json("\xc2\xa0"
                                 "1"),
                            std::nullopt},
                    IntCase{json("\xd9\xa3"), std::nullopt}));

// A container is not searched for a number, even when it holds just one.
INSTANTIATE_TEST_SUITE_P(Others, SafeInt,
                         testing::Values(IntCase{json::array({1}), std::nullopt},
                                         IntCase{json::object({{"a", 1}}), std::nullopt}));

TEST(SafeInt, DefaultFallbackIsZero) {
    EXPECT_EQ(safe_int(json("x")), 0);
    EXPECT_EQ(safe_int(json(nullptr)), 0);
    EXPECT_EQ(safe_int(json(nullptr), 9), 9);
}

TEST(OptionalInt, MissingNullAndEmptyTextHaveNoValue) {
    EXPECT_EQ(optional_int(nullptr), std::nullopt);
    // A default-constructed json is JSON null: the pointer is valid but the value is null, unlike
    // the missing member that nullptr stands for.
    const json null_value;
    EXPECT_EQ(optional_int(&null_value), std::nullopt);
    const json empty_text = "";
    EXPECT_EQ(optional_int(&empty_text), std::nullopt);
}

TEST(EmptyLike, FollowsTheFallbackRule) {
    const json empty[] = {json(nullptr), json(false), json(0),       json(0u),      json(0.0),
                          json(-0.0),    json(""),    json::array(), json::object()};
    for (const json& value : empty)
        EXPECT_TRUE(is_empty_like(&value)) << value.dump();
    EXPECT_TRUE(is_empty_like(nullptr));

    // Texts are judged by length, not meaning, so " ", "0" and "false" are full. A container is
    // full once it has an element, even if that is only null.
    const json full[] = {json(true),
                         json(1),
                         json(-1),
                         json(0.5),
                         json(" "),
                         json("0"),
                         json("false"),
                         json::array({nullptr}),
                         json::object({{"", nullptr}})};
    for (const json& value : full)
        EXPECT_FALSE(is_empty_like(&value)) << value.dump();
}

TEST(AsText, ConvertsEveryType) {
    // 2.0 keeps its ".0" and so stays distinct from the integer 2. The object in the last row
    // comes out without spaces, with its keys sorted and the é escaped as ASCII, whereas a bare
    // text keeps its raw UTF-8 bytes.
    const std::pair<json, std::string> cases[] = {
        {json(nullptr), ""},
        {json(" caf\xc3\xa9 "), " caf\xc3\xa9 "},  // a text is returned untouched
        {json(true), "true"},
        {json(false), "false"},
        {json(-12), "-12"},
        {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {json(2.0), "2.0"},
        {json(0.1), "0.1"},
        {json(1e16), "1e+16"},
        {json::parse(R"({"b":[1,"\u00e9"],"a":{}})"), R"({"a":{},"b":[1,"\u00e9"]})"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(json_as_text(value), expected);
}

TEST(Members, ReadTolerantly) {
    const json object = json::parse(R"({"name":"Ann","port":8080,"none":null,"zero":0,"list":[]})");
    // Comparing addresses proves that the result points into the object and is no copy, so it must
    // not be used after the object is gone.
    EXPECT_EQ(json_member(object, "name"), &object.at("name"));
    EXPECT_EQ(json_member(object, "missing"), nullptr);
    // Looking up a name in something other than an object gives nullptr instead of an exception.
    EXPECT_EQ(json_member(json::array({1}), "name"), nullptr);
    EXPECT_EQ(json_member(json("name"), "name"), nullptr);

    EXPECT_EQ(member_text(object, "name"), "Ann");
    EXPECT_EQ(member_text(object, "port"), "8080");
    // A null member reads the same as a missing one, while zero is still turned into "0".
    EXPECT_EQ(member_text(object, "none"), "");
    EXPECT_EQ(member_text(object, "zero"), "0");
    EXPECT_EQ(member_text(object, "missing"), "");

    EXPECT_EQ(member_text_or(object, "name", "dflt"), "Ann");
    EXPECT_EQ(member_text_or(object, "port", "dflt"), "8080");
    // Here the default replaces whatever is empty-like, not just what is missing: "zero" gives
    // "dflt", although member_text returned "0" for it.
    for (const char* key : {"none", "zero", "list", "missing"}) {
        EXPECT_EQ(member_text_or(object, key, "dflt"), "dflt") << key;
    }
}

}  // namespace
}  // namespace velorin
