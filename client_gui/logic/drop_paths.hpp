// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Turning the text of a file drop into paths.
namespace velorin {

// Splits `data` as a list in the toolkit's list notation: items separated by white space (blank,
// tab, LF, CR, VT, FF); "{...}" items with nesting braces taken literally (a backslash only keeps
// the next character from counting as a brace); "\"...\"" items and bare items with backslash
// sequences replaced (\n, \t, \\, \uXXXX, octal, \x.., a backslash-newline and the blanks after it
// as one blank, any other character as itself). None when a brace or quote is unmatched or a
// closing one is followed by something other than white space.
std::optional<std::vector<std::string>> split_drop_list(std::string_view data);

// The paths of a drop, in order: the list items, or when the list is empty or does not split,
// the lines that are not blank (CR counts as a line break); each turned by drop_item_to_path,
// leaving out the ones that give none.
std::vector<std::string> extract_drop_paths(std::string_view data);

// One item to a path: trimmed, outer braces and then outer double quotes removed; none when
// nothing is left. A "file:" URL (any case) becomes its path without query and fragment, with a
// drive-letter host kept ("C:/x"), another host other than "localhost" as "//host/path", the
// percent-escapes decoded (bytes that are not UTF-8 as U+FFFD, broken escapes kept) and the "/"
// of "/C:/..." dropped. Anything else is given as it is. The result may be empty ("file://") or
// hold a NUL character (a \0 escape); neither names a file.
std::optional<std::string> drop_item_to_path(std::string_view raw_item);

}  // namespace velorin
