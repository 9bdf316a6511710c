// SPDX-License-Identifier: Apache-2.0
#include "velorin/session/folder_offer.hpp"

#include "velorin/common/encoding.hpp"
#include "velorin/common/lenient_json.hpp"
#include "velorin/files/safe_filename.hpp"

namespace velorin {

// Reads the folder part of a file offer, with relative_path as the test: when it is empty-like
// there is no tree place and the event payload stays untouched. Otherwise the path is parsed
// against the destination, and the payload gets the same grouping ID that offer_sending() gives.
std::optional<TreePlace> detail::offer_tree_place(const nlohmann::json& offer,
                                                  const std::filesystem::path& destination) {
    if (is_empty_like(json_member(offer, "relative_path")))
        return std::nullopt;
    return parse_relative_path(member_text(offer, "relative_path"), destination);
}

std::string detail::offer_sending(const nlohmann::json& offer, const std::string& file_id) {
    const std::string folder_id = member_text(offer, "folder_id");
    return is_safe_file_id(folder_id) ? folder_id : file_id;
}

void add_offer_folder_members(nlohmann::json& payload, const nlohmann::json& offer) {
    if (is_empty_like(json_member(offer, "relative_path")))
        return;
    // The JSON library throws when it serializes invalid UTF-8, so the peer's text is repaired
    // before it enters the payload.
    const std::string relative = utf8_replace_invalid(member_text(offer, "relative_path"));
    payload["folder_id"] = detail::offer_sending(offer, member_text(offer, "file_id"));
    // Without a slash, find() gives npos and substr() keeps the whole text: "a/b" and "a" both
    // give "a".
    payload["folder"] = safe_filename(relative.substr(0, relative.find('/')));
    payload["relative_path"] = relative;
    payload["folder_files"] = optional_int(json_member(offer, "folder_files")).value_or(0);
    payload["folder_size"] = optional_int(json_member(offer, "folder_size")).value_or(0);
}

}  // namespace velorin
