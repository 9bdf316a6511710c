// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>

#include "support/temp_dir.hpp"
#include "velorin/files/safe_filename.hpp"

namespace fs = std::filesystem;
using velorin::is_safe_file_id;
using velorin::partial_file_path;
using velorin::path_text;
using velorin::safe_filename;
using velorin::unique_path;
using velorin::utf8_path;
using velorin::detail::fit_name;
using velorin::detail::NameLimit;

namespace {

struct NameCase {
    std::string offered;
    std::string stored;
};

// An empty fixture that only carries the parameter: each NameCase below runs as a test of its own.
class SafeFilename : public ::testing::TestWithParam<NameCase> {};

// The order of steps shows in the results. Forbidden characters become "_" first, then blanks are
// trimmed, then dots, each once. So "../../x:y" turns into ".._.._x_y" and loses its leading dots
// to give "_.._x_y"; a tab at the edge becomes "_" instead of being trimmed; and "a. ." keeps the
// blank that its last dot uncovered. If only blanks or nothing remain, the name is
// "received-file".
TEST_P(SafeFilename, StoresOfferedNameAs) {
    EXPECT_EQ(safe_filename(GetParam().offered), GetParam().stored);
}

// A device name is recognised in the part before the first dot, with letter case and trailing
// blanks ignored, so "Nul.tar.gz" and "aux .log" get a "_" in front while "COM10" does not. The
// literal with \x7f is split because the "d" after it would be read as another hex digit, and the
// name with a NUL needs its length given, or it would end there.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeFilename,
    ::testing::Values(
        NameCase{"report.pdf", "report.pdf"}, NameCase{"../../x:y", "_.._x_y"},
        NameCase{"a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"}, NameCase{"", "received-file"},
        NameCase{"...", "received-file"}, NameCase{". .", "received-file"},
        NameCase{"  .  ", "received-file"}, NameCase{" . hidden . ", " hidden "},
        NameCase{"a. .", "a. "}, NameCase{".bashrc", "bashrc"},
        NameCase{"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5.txt", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5.txt"},
        // Unicode blanks are trimmed like ASCII ones.
        NameCase{"\xe3\x80\x80name\xc2\xa0", "name"},
        // Control characters and bidirectional overrides and isolates.
        NameCase{"a\tb\nc\x7f"
                 "d",
                 "a_b_c_d"},
        NameCase{std::string("x\0y", 3), "x_y"}, NameCase{"\tfile\n", "_file_"},
        NameCase{"invoice\xe2\x80\xaegpj.exe", "invoice_gpj.exe"},
        NameCase{"\xe2\x80\xaa\xe2\x80\xac\xe2\x81\xa6\xe2\x81\xa9", "____"},
        // Windows device names, on every platform.
        NameCase{"CON", "_CON"}, NameCase{"con.txt", "_con.txt"},
        NameCase{"Nul.tar.gz", "_Nul.tar.gz"}, NameCase{"aux .log", "_aux .log"},
        NameCase{"COM1", "_COM1"}, NameCase{"lpt9.doc", "_lpt9.doc"}, NameCase{"COM0", "_COM0"},
        NameCase{"COM\xc2\xb9", "_COM\xc2\xb9"}, NameCase{"lpt\xc2\xb3.x", "_lpt\xc2\xb3.x"},
        NameCase{"con:", "con_"}, NameCase{"CONSOLE.txt", "CONSOLE.txt"},
        NameCase{"COM10", "COM10"}, NameCase{"my CON.txt", "my CON.txt"},
        // Invalid UTF-8 never reaches a path.
        NameCase{"bad\xff.bin", "bad\xef\xbf\xbd.bin"}));

// Every output is a usable name directly inside the destination, whatever the input.
TEST(SafeFilenameProperties, NeverEmptyNeverReplacedAlwaysInsideDestination) {
    // Pieces that are risky alone or only when joined: "." next to "." makes "..", and the halves
    // of a path or a device name can meet in any order.
    const std::vector<std::string> pieces = {"a",
                                             "Z",
                                             "0",
                                             ".",
                                             "..",
                                             " ",
                                             "/",
                                             "\\",
                                             ":",
                                             "<",
                                             ">",
                                             "\"",
                                             "|",
                                             "?",
                                             "*",
                                             "\t",
                                             "\x01",
                                             "\x1f",
                                             "\x7f",
                                             "\xe2\x80\xae",
                                             "\xe2\x81\xa6",
                                             "\xc2\xa0",
                                             "\xe6\x97\xa5",
                                             "CON",
                                             "nul",
                                             "LPT1",
                                             "\xff",
                                             "~",
                                             "-",
                                             "_",
                                             "%2e",
                                             "C:",
                                             "\\\\server\\share"};
    const fs::path destination = "/srv/downloads";
    // The seed is fixed and the standard defines what this generator returns, so each run tries
    // the same names and a failure can be repeated. Taking remainders keeps it so; the library's
    // distributions may differ between platforms.
    std::mt19937 random(1234);
    for (int round = 0; round < 5000; ++round) {
        std::string name;
        // Zero to seven pieces, so the empty name is tried as well.
        const int length = static_cast<int>(random() % 8);
        for (int i = 0; i < length; ++i) {
            name += pieces[random() % pieces.size()];
        }
        const std::string safe = safe_filename(name);
        SCOPED_TRACE(name);
        ASSERT_FALSE(safe.empty());
        ASSERT_EQ(safe.find_first_of("<>:\"/\\|?*"), std::string::npos);
        for (const char c : safe) {
            // Without the cast, bytes of UTF-8 characters are negative where `char` is signed and
            // would pass for control characters.
            ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
        }
        // The first and last characters of both bidirectional ranges, U+202A to U+202E and U+2066
        // to U+2069.
        for (const char* bidi : {"\xe2\x80\xaa", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x81\xa9"}) {
            ASSERT_EQ(safe.find(bidi), std::string::npos);
        }
        // Normalising works on the text alone, so the folder need not exist. A name that could
        // climb out, or that holds a separator, would change the parent.
        const fs::path joined = (destination / utf8_path(safe)).lexically_normal();
        ASSERT_EQ(joined.parent_path(), destination);
        ASSERT_NE(joined.filename(), "..");
    }
}

// Creates the file with one byte in it, enough for the name to count as taken.
void touch(const fs::path& path) {
    std::ofstream(path).put('x');
}

TEST(UniquePath, FreeNameIsKept) {
    velorin::testing::TempDir dir;
    EXPECT_EQ(unique_path(dir.path() / "report.pdf"), dir.path() / "report.pdf");
}

// The number goes before the last suffix only, hence "archive.tar (1).gz". A leading dot starts no
// suffix and a final dot has none after it, so ".bashrc" and "name." get the number at the end.
TEST(UniquePath, TakenNamesGetTheFirstFreeNumber) {
    velorin::testing::TempDir dir;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.pdf", "report (1).pdf"}, {"archive.tar.gz", "archive.tar (1).gz"},
        {"README", "README (1)"},         {".bashrc", ".bashrc (1)"},
        {"name.", "name. (1)"},           {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9 (1).txt"}};
    for (const auto& [taken, expected] : cases) {
        touch(dir.path() / utf8_path(taken));
        EXPECT_EQ(path_text(unique_path(dir.path() / utf8_path(taken)).filename()), expected);
    }
    // With the plain name and the first number both taken, the search goes on to 2.
    touch(dir.path() / "report (1).pdf");
    EXPECT_EQ(unique_path(dir.path() / "report.pdf"), dir.path() / "report (2).pdf");
}

TEST(UniquePath, FolderOrDanglingLinkCountsAsTaken) {
    velorin::testing::TempDir dir;
    fs::create_directory(dir.path() / "photos");
    EXPECT_EQ(unique_path(dir.path() / "photos"), dir.path() / "photos (1)");
    // A check that follows links would call this name free, and writing to it would then create
    // the link's target somewhere else.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "link.txt");
    EXPECT_EQ(unique_path(dir.path() / "link.txt"), dir.path() / "link (1).txt");
}

TEST(UniquePath, GivesUpAfter999NumberedNames) {
    velorin::testing::TempDir dir;
    touch(dir.path() / "x.txt");
    // Together with the plain name this leaves 999 as the only number to be had; once that is
    // taken too, the search throws instead of going on.
    for (int n = 1; n <= 998; ++n) {
        touch(dir.path() / ("x (" + std::to_string(n) + ").txt"));
    }
    EXPECT_EQ(unique_path(dir.path() / "x.txt"), dir.path() / "x (999).txt");
    touch(dir.path() / "x (999).txt");
    try {
        unique_path(dir.path() / "x.txt");
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& error) {
        // The message names the file alone, without its folder.
        EXPECT_STREQ(error.what(), "Too many files named like x.txt");
    }
}

std::string repeat(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

const std::string CJK = "\xe6\x97\xa5";        // 3 bytes, 1 UTF-16 unit
const std::string EMOJI = "\xf0\x9f\x98\x80";  // 4 bytes, 2 UTF-16 units
// A limit has two sides, bytes and UTF-16 units, and SIZE_MAX switches one of them off.
constexpr NameLimit BYTES_255 = {255, SIZE_MAX};
constexpr NameLimit UNITS_255 = {SIZE_MAX, 255};

struct FitCase {
    const char* what;
    std::string name;
    NameLimit limit;
    std::string fitted;
};

// The suffix is set aside first and the stem gets the rest. For CJK with ".md", 255 - 3 leaves 252
// bytes, or 84 characters; with a limit of 254 the remaining 251 hold 83, and the 2 bytes left
// over stay unused. Emoji take 2 units each, so 251 units hold 125. A suffix too long to keep is
// cut like ordinary text. In the last case the 3 bytes left would make "CON.txt", a device name,
// so one more character goes.
TEST(FitName, CutsWholeCharactersOffTheStemAndKeepsTheSuffix) {
    const FitCase cases[] = {
        {"fits already", "report.pdf", BYTES_255, "report.pdf"},
        {"exactly the limit", repeat(CJK, 84) + ".md", BYTES_255, repeat(CJK, 84) + ".md"},
        {"long ASCII", repeat("a", 300) + ".txt", BYTES_255, repeat("a", 251) + ".txt"},
        {"long CJK", repeat(CJK, 90) + ".md", BYTES_255, repeat(CJK, 84) + ".md"},
        {"no half characters", repeat(CJK, 90) + ".md", {254, SIZE_MAX}, repeat(CJK, 83) + ".md"},
        {"no suffix", repeat(CJK, 100), BYTES_255, repeat(CJK, 85)},
        {"suffix too long to keep", "a." + repeat("b", 300), BYTES_255, "a." + repeat("b", 253)},
        {"UTF-16 units on Windows", repeat(EMOJI, 200) + ".txt", UNITS_255,
         repeat(EMOJI, 125) + ".txt"},
        {"CJK within UTF-16 units", repeat(CJK, 300) + ".md", UNITS_255, repeat(CJK, 252) + ".md"},
        {"no trailing blank", repeat("x", 250) + "     " + repeat("y", 10), BYTES_255,
         repeat("x", 250)},
        {"no device name", "CON" + repeat("x", 300) + ".txt", {7, SIZE_MAX}, "CO.txt"},
    };
    for (const FitCase& c : cases) {
        EXPECT_EQ(fit_name(c.name, c.limit), c.fitted) << c.what;
    }
}

TEST(PartialPath, JoinsNameAndFileId) {
    EXPECT_EQ(partial_file_path("/d", "a b.txt", "Ab-_9"), fs::path("/d/a b.txt.Ab-_9.part"));
}

// "{name}.{file_id}.part" adds 28 bytes: a name near the limit is cut so that the partial file
// and the numbered names can be made at all.
TEST(LongNames, PartialAndNumberedNamesFitTheFileSystem) {
    velorin::testing::TempDir dir;
    // 22 characters, the length of a real file ID; with two dots and "part" that makes the 28
    // bytes.
    const std::string id = "AZaz09-_AZaz09-_AZaz09";
    struct Case {
        std::string name;
        // Despite its name this holds the shortened file name with its suffix, up to the dot
        // before the ID.
        std::string partial_stem;
        std::string numbered;
    };
    // A partial name leaves 255 - 28 = 227 bytes: 223 letters plus ".txt", or 74 CJK characters
    // (222 bytes) plus ".md". " (1)" takes 4 bytes, so a numbered name keeps 255 - 4 - 4 = 247
    // letters, or 82 CJK characters (246 bytes) before ".md".
    const Case cases[] = {
        {repeat("a", 251) + ".txt", repeat("a", 223) + ".txt", repeat("a", 247) + " (1).txt"},
        {repeat(CJK, 84) + ".md", repeat(CJK, 74) + ".md", repeat(CJK, 82) + " (1).md"},
        {repeat(CJK, 85), repeat(CJK, 75), repeat(CJK, 83) + " (1)"},
    };
    for (const Case& c : cases) {
        const fs::path partial = partial_file_path(dir.path(), c.name, id);
        EXPECT_EQ(path_text(partial.filename()), c.partial_stem + "." + id + ".part");
        touch(partial);
        // Creating the file is the real test: a name over the limit would fail here, on the disk,
        // even if the text looked right.
        ASSERT_TRUE(fs::exists(partial)) << "the file system refused " << partial;

        const fs::path wanted = dir.path() / utf8_path(c.name);
        // A free name of full length comes back uncut; it is shortened only once a number has to
        // be added.
        ASSERT_EQ(unique_path(wanted), wanted);
        touch(wanted);
        ASSERT_TRUE(fs::exists(wanted));
        const fs::path numbered = unique_path(wanted);
        EXPECT_EQ(path_text(numbered.filename()), c.numbered);
        touch(numbered);
        EXPECT_TRUE(fs::exists(numbered));
    }
}

// The ID becomes part of a file name in `partial_file_path`, so separators, dots, blanks and
// escapes are refused. The last three rows sit right at the edge: 21 characters, 23, and 22 with a
// dot at the end.
TEST(SafeFileId, OnlyUrlSafeBase64Characters) {
    EXPECT_TRUE(is_safe_file_id("AZaz09-_AZaz09-_AZaz09"));
    // Exactly 22 characters, as every file ID is made: "mp4" could name a browser's partial file.
    for (const char* bad :
         {"", ".", "..", "a/b", "a\\b", "a.b", "a b", "a%2f", "\xc3\xa9", "mp4",
          "AZaz09-_AZaz09-_AZaz0", "AZaz09-_AZaz09-_AZaz09A", "AZaz09-_AZaz09-_AZaz0."}) {
        EXPECT_FALSE(is_safe_file_id(bad)) << bad;
    }
}

}  // namespace
