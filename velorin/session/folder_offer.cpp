#include "velorin/session/folder_offer.hpp"

#include "velorin/common/encoding.hpp"
#include "velorin/common/values.hpp"
#include "velorin/files/safe_filename.hpp"

namespace velorin {

std::optional<TreePlace> _offer_tree_place(const nlohmann::json& offer,
                                           const std::filesystem::path& destination) {
    if (_is_empty_like(_member(offer, "relative_path")))
        return std::nullopt;
    return _parse_relative_path(_member_text(offer, "relative_path"), destination);
}

std::string _offer_sending(const nlohmann::json& offer, const std::string& file_id) {
    const std::string folder_id = _member_text(offer, "folder_id");
    return _is_safe_file_id(folder_id) ? folder_id : file_id;
}

void _add_offer_folder_members(nlohmann::json& payload, const nlohmann::json& offer) {
    if (_is_empty_like(_member(offer, "relative_path")))
        return;
    const std::string relative = utf8_replace_invalid(_member_text(offer, "relative_path"));
    payload["folder_id"] = _offer_sending(offer, _member_text(offer, "file_id"));
    payload["folder"] = _safe_filename(relative.substr(0, relative.find('/')));
    payload["relative_path"] = relative;
    payload["folder_files"] = _optional_int(_member(offer, "folder_files")).value_or(0);
    payload["folder_size"] = _optional_int(_member(offer, "folder_size")).value_or(0);
}

}  // namespace velorin
