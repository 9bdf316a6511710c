// SPDX-License-Identifier: Apache-2.0
#pragma once

// Gives finished files of received folders their place in the rebuilt tree. Each level is
// opened without following links, so a link planted anywhere in the tree (or a folder swapped
// for one meanwhile) is refused instead of written through; nothing is ever replaced.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "velorin/files/partial_file.hpp"
#include "velorin/files/relative_path.hpp"

namespace velorin {

class FolderPlacements {
  public:
    // Moves the finished, open `file`, whose partial name lies directly in `destination`, to
    // `place` below it and returns its final path, durable with every folder on the way. The first
    // file of a sending (`sending` names it) makes the top folder under a free name ("Album (1)"
    // when "Album" is taken); later files of the same sending go into that folder. Missing folders
    // below it are made; a file never replaces another, it takes the next free numbered name.
    // Throws std::runtime_error when a level is a link or not a folder, or on any other failure;
    // the partial file then stays where it is.
    std::filesystem::path place(const std::filesystem::path& destination,
                                const std::string& sending, const TreePlace& place,
                                const PartialFile& file);

  private:
    // The top folder's name here for a sending; the first time, the first free numbered name
    // for which `make_folder` succeeds (it returns false for a taken name). Under mutex_.
    const std::string& _top_folder(const std::filesystem::path& destination,
                                   const std::string& sending, const std::string& wanted,
                                   const std::function<bool(const std::string&)>& make_folder);

    std::mutex mutex_;
    // (destination, sending, sent top folder) -> the top folder's name here
    std::map<std::tuple<std::string, std::string, std::string>, std::string> tops_;
};

}  // namespace velorin
