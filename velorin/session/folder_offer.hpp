// SPDX-License-Identifier: Apache-2.0
#pragma once

// The members an offer of a file from a sent folder carries beyond a plain file offer.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "velorin/files/relative_path.hpp"

namespace velorin {

// Copies `folder_id`, `folder` (the first part of the relative path), `relative_path`,
// `folder_files` and `folder_size` from a folder file's offer into an event payload; nothing for
// a plain file.
void add_offer_folder_members(nlohmann::json& payload, const nlohmann::json& offer);

namespace detail {

// The offer's `relative_path` read for `destination` (nothing when the offer has none: a plain
// file). Throws std::runtime_error, as parse_relative_path does, for a path to refuse.
std::optional<TreePlace> offer_tree_place(const nlohmann::json& offer,
                                          const std::filesystem::path& destination);

// What keeps the files of one sending together: its `folder_id` when that is a well-formed ID,
// else the file's own ID (the file then gets a top folder of its own).
std::string offer_sending(const nlohmann::json& offer, const std::string& file_id);

}  // namespace detail
}  // namespace velorin
