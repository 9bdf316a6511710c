// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client_gui/logic/drop_paths.hpp"

namespace velorin {
namespace {

using Paths = std::vector<std::string>;

struct ExtractCase {
    const char* name;
    // The dropped text as it arrives, before any splitting or unquoting.
    std::string data;
    Paths paths;
};

TEST(ExtractDropPaths, ListNotationAndLineFallback) {
    // Text that is a well-formed list is split by its braces, quotes and backslashes; otherwise
    // each non-blank line is one item. In the bare "C:\Users\x.txt" neither "\U" nor "\x" has hex
    // digits after it, so each leaves just its letter: "C:Usersx.txt". The unmatched "{C:/a b.txt"
    // is taken as a line, keeps its blank and then loses the stray brace.
    const std::vector<ExtractCase> cases = {
        {"braced item with a blank",
         "{C:/My Files/report.pdf} C:/data/b.txt",
         {"C:/My Files/report.pdf", "C:/data/b.txt"}},
        {"unbraced blank splits", "C:/My Files/report.pdf", {"C:/My", "Files/report.pdf"}},
        {"any white space separates", " a\tb\r\nc\v d\f ", {"a", "b", "c", "d"}},
        {"nested braces", "{a {b} c}", {"a {b} c"}},
        {"braces keep backslashes", "{C:\\Users\\x.txt}", {"C:\\Users\\x.txt"}},
        {"escaped brace does not close", "{a\\}b}", {"a\\}b"}},
        {"bare backslashes are replaced", "C:\\Users\\x.txt", {"C:Usersx.txt"}},
        {"backslash keeps a blank", "/tmp/a\\ b.txt", {"/tmp/a b.txt"}},
        {"double quotes", "\"C:/My Files/a.txt\" b", {"C:/My Files/a.txt", "b"}},
        {"escapes in quotes", "\"a\\tb\\\\c\\\"d\"", {"a\tb\\c\"d"}},
        {"unicode escapes", "\\u00e9t\\u00e9.txt \\U0001F600", {"\u00e9t\u00e9.txt", "\U0001F600"}},
        {"surrogate pair escape", "\\ud83d\\ude00", {"\U0001F600"}},
        {"hex, octal and backslash-newline", "\\x41\\101\\7z a\\\n  b", {"AA\x07z", "a b"}},
        {"escape without digits", "\\x\\u\\q", {"xuq"}},
        {"unmatched brace falls back to lines", "{C:/a b.txt", {"C:/a b.txt"}},
        {"unmatched quote falls back to lines", "\"C:/a b.txt", {"C:/a b.txt"}},
        {"lines with CR LF",
         "{C:/x y.txt\r\n\r\n  \r\n/tmp/b c.txt\r\n",
         {"C:/x y.txt", "/tmp/b c.txt"}},
        {"character after a closing brace", "{a}b", {"a}b"}},
        {"character after a closing quote", "\"a\"b c", {"a\"b c"}},
        {"empty braces give nothing", "{} {\"\"}", {}},
        {"empty", "", {}},
        {"blanks only", "  \t \r\n ", {}},
        {"file URLs in a list",
         "file:///C:/My%20Files/a.txt {file:///tmp/b c.txt}",
         {"C:/My Files/a.txt", "/tmp/b c.txt"}},
    };
    for (const ExtractCase& c : cases)
        EXPECT_EQ(extract_drop_paths(c.data), c.paths) << c.name;
}

TEST(ExtractDropPaths, SplitFailuresAreNone) {
    // Each string leaves a brace or quote open, or has a character straight after a closing one.
    // In "{a\}" the backslash keeps the brace from closing the item.
    for (const char* data : {"{a", "{a {b}", "\"a", "{a}b", "\"a\"b", "{a\\}"})
        EXPECT_EQ(split_drop_list(data), std::nullopt) << data;
    // The splitter keeps the empty item; it is extract_drop_paths that leaves such items out.
    EXPECT_EQ(split_drop_list("a {} b"), (std::optional<Paths>{{"a", "", "b"}}));
}

struct ItemCase {
    std::string item;
    // No value means the item names nothing, which differs from an empty string: "file:" gives "",
    // while "{}" gives none.
    std::optional<std::string> path;
};

TEST(DropItemToPath, PlainItems) {
    // Blanks and braces come off in layers before the quotes, so "{ "" }" shrinks to nothing and
    // gives no path.
    const std::vector<ItemCase> cases = {
        {"C:/data/b.txt", "C:/data/b.txt"},
        {"  {  C:/a b.txt  }  ", "C:/a b.txt"},
        {"{\"C:/My Files/a.txt\"}", "C:/My Files/a.txt"},
        {"{{/tmp/x}}", "/tmp/x"},
        {"\"{/tmp/x}\"", "{/tmp/x}"},  // quotes come off after the braces
        {"/x:foo", "/x:foo"},          // only file URLs lose the slash before a drive
        {"https://example.com/a.txt", "https://example.com/a.txt"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"{}", std::nullopt},
        {"{ \"\" }", std::nullopt},
    };
    for (const ItemCase& c : cases)
        EXPECT_EQ(drop_item_to_path(c.item), c.path) << c.item;
}

TEST(DropItemToPath, FileUrls) {
    // The query and fragment are cut before percent escapes are decoded, so the "%23" in
    // "a%23b.txt" survives as "#" where a plain "#frag" is dropped. The slash before a drive goes
    // after decoding: "/%43:/x" becomes "/C:/x", then "C:/x". A host other than localhost, in
    // whatever case, stays as a "//server" prefix.
    const std::vector<ItemCase> cases = {
        {"file:///C:/My%20Files/a.txt", "C:/My Files/a.txt"},
        {"file://C:/x.txt", "C:/x.txt"},
        {"file://localhost/C:/y", "C:/y"},
        {"file://server/share/a%23b.txt", "//server/share/a#b.txt"},
        {"file://localhost/home/u/a.txt", "/home/u/a.txt"},
        {"file://LocalHost/tmp/a", "/tmp/a"},
        {"FILE:///C:/x", "C:/x"},
        {"File:/home/u/a.txt", "/home/u/a.txt"},
        {"file:C:/x", "C:/x"},
        {"file:///C:/a#frag", "C:/a"},
        {"file:///C:/a?q=1", "C:/a"},
        {"file:///C:/a?q=1#f/g", "C:/a"},
        {"file://server?x/y", "//server"},
        {"file://user@host:8080/p", "//user@host:8080/p"},  // the whole authority is the host
        {"file:///%43:/x", "C:/x"},
        {"file:///\u00e9:/x", "\u00e9:/x"},
        {"file:///tmp/%C3%A9t%C3%A9.txt", "/tmp/\u00e9t\u00e9.txt"},
        {"file:///tmp/a%zz%4", "/tmp/a%zz%4"},  // broken escapes stay
        {"file:///tmp/%2541", "/tmp/%41"},      // decoded once
        {"file:///tmp/%FF.txt", "/tmp/\uFFFD.txt"},
        {"file:///tmp/%E2%82.txt", "/tmp/\uFFFD.txt"},  // one U+FFFD per maximal bad sequence
        {"file:///tmp/%C3", "/tmp/\uFFFD"},
        {"file://", ""},  // an empty path, which then names no file
        {"file:", ""},
    };
    // Optionals are compared whole, so an empty path and no path do not pass for each other.
    for (const ItemCase& c : cases)
        EXPECT_EQ(drop_item_to_path(c.item), c.path) << c.item;
}

}  // namespace
}  // namespace velorin
