// SPDX-License-Identifier: Apache-2.0
#include "velorin/files/relative_path.hpp"

#include <stdexcept>

#include "velorin/common/encoding.hpp"
#include "velorin/files/safe_filename.hpp"

namespace velorin {

// Turns a sender's "/"-separated path into a list of folder names and a file name. The raw text is
// split and judged first and the parts are rewritten into stored names only afterwards, so the
// refusals look at what was really sent. The total length is then measured on the rewritten names.
TreePlace parse_relative_path(std::string_view relative_path,
                              const std::filesystem::path& destination) {
    const std::string shown = utf8_replace_invalid(relative_path);
    const auto refuse = [&](const std::string& why) {
        throw std::runtime_error("Refusing the folder path \"" + shown + "\": " + why + ".");
    };
    if (relative_path.empty())
        refuse("it is empty");
    if (relative_path.front() == '/')
        refuse("it is absolute");
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative_path.find('/', start);
        const std::string_view part = relative_path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Catches "a//b" and also a trailing slash: in "a/" the second part starts at the end of
        // the text and is empty.
        if (part.empty())
            refuse("it has an empty part");
        // Must come before safe_filename, which would turn ".." into its fallback name instead of
        // refusing it.
        if (part == "." || part == "..")
            refuse("it has a \"" + std::string(part) + "\" part");
        if (parts.size() == MAX_TREE_DEPTH)
            refuse("it is deeper than " + std::to_string(MAX_TREE_DEPTH) + " levels");
        parts.push_back(std::string(part));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    if (parts.size() < 2)
        refuse("it names no folder");
    const detail::NameLimit limit{255, 255};
    std::size_t length = path_text(destination).size();
    TreePlace place;
    for (std::string& part : parts) {
        part = detail::fit_name(safe_filename(part), limit);
        // One separator for each part: "/d" with "a/b.txt" gives 2 + (1 + 1) + (1 + 5) = 10, the
        // size of "/d/a/b.txt".
        length += 1 + part.size();
    }
    if (length > detail::max_path_length())
        refuse("the whole path would be longer than this system takes");
    place.filename = std::move(parts.back());
    parts.pop_back();
    place.folders = std::move(parts);
    return place;
}

}  // namespace velorin
