// SPDX-License-Identifier: Apache-2.0
// What the command-line client lets through to a terminal from text that others chose.

#include <gtest/gtest.h>

#include <string>

#include "cli/terminal_text.hpp"

namespace velorin::cli {
namespace {

using namespace std::string_literals;

struct TerminalCase {
    const char* what;
    std::string text;
    std::string shown;
};

class TerminalSafeText : public testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalSafeText, ShowsControlsAsVisibleEscapes) {
    EXPECT_EQ(terminal_safe_text(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TerminalSafeText,
    testing::Values(
        // Ordinary text, backslashes and non-ASCII letters included, passes unchanged.
        TerminalCase{"Plain", "report (v2).pdf", "report (v2).pdf"},
        TerminalCase{"Backslash", "C:\\x1b\\new", "C:\\x1b\\new"},
        TerminalCase{"Letters", "Jos\u00e9 \u65e5\u672c \U0001F600",
                     "Jos\u00e9 \u65e5\u672c \U0001F600"},
        TerminalCase{"NoBreakSpaces", "a\u00a0b\u202fc", "a\u00a0b\u202fc"},
        // C0 controls and DEL.
        TerminalCase{"ClearScreen", "\x1b[2J\x1b[Hhi", "\\x1b[2J\\x1b[Hhi"},
        TerminalCase{"Retitle", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        TerminalCase{"Nul", "a\0b"s, "a\\x00b"},
        TerminalCase{"LineBreaksAndTab", "one\r\ntwo\tthree", "one\\r\\ntwo\\tthree"},
        TerminalCase{"UnitSeparatorAndDel", "\x1f\x7f", "\\x1f\\x7f"},
        // C1 controls, encoded as UTF-8 or as raw bytes an 8-bit terminal would obey.
        TerminalCase{"EncodedCsi", "\u009b2J", "\\u009b2J"},
        TerminalCase{"EncodedNextLine", "a\u0085b", "a\\u0085b"},
        TerminalCase{"RawCsi",
                     "\x9b"
                     "2J",
                     "\\x9b2J"},
        // Marks and formatting that reorder or break what is shown.
        TerminalCase{"RightToLeftOverride", "invoice\u202etxt.exe", "invoice\\u202etxt.exe"},
        TerminalCase{"Embeddings", "\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d"},
        TerminalCase{"Isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
        TerminalCase{"Marks", "\u200e\u200f\u061c", "\\u200e\\u200f\\u061c"},
        TerminalCase{"Separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        // Invalid UTF-8: each byte outside a well-formed sequence, the text around it kept.
        TerminalCase{"LoneContinuation", "\x80ok", "\\x80ok"},
        TerminalCase{"Truncated",
                     "\xe2\x80"
                     "A",
                     "\\xe2\\x80A"},
        TerminalCase{"TruncatedAtEnd", "end\xf0\x9f\x98", "end\\xf0\\x9f\\x98"},
        TerminalCase{"OverlongEscape", "\xc0\x9b", "\\xc0\\x9b"},
        TerminalCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        TerminalCase{"AboveUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        TerminalCase{"NotUtf8", "\xff\xfe", "\\xff\\xfe"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace velorin::cli
