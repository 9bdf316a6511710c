// SPDX-License-Identifier: Apache-2.0
#include "client_gui/logic/download_folder.hpp"

#include <string>

#include "client_gui/logic/settings_file.hpp"
#include "client_gui/logic/user_text.hpp"
#include "client_gui/system/user_folders.hpp"
#include "velorin/common/errors.hpp"

namespace velorin {

// Turns the field's text into an absolute folder or throws InputError with advice to show. Blank
// text takes the default folder, and both routes pass the same absolute-path check. Nothing here
// looks at the disk, so the folder returned need not exist.
std::filesystem::path download_folder(std::string_view field_text) {
    const std::string_view typed = trim_unicode_blanks(field_text);
    if (typed.empty()) {
        std::filesystem::path fallback = path_from_text(default_save_dir());
        // Also catches an empty default, since an empty path is not absolute.
        if (!fallback.is_absolute()) {
            throw InputError(
                "No home folder is known for the default download folder. Choose a download "
                "folder with \"...\".");
        }
        return fallback;
    }
    std::filesystem::path folder = path_from_text(typed);
    if (!folder.is_absolute()) {
        throw InputError("The download folder \"" + std::string(typed) +
                         "\" is not a full path. Choose a folder with \"...\" or type its full "
                         "path.");
    }
    return folder;
}

}  // namespace velorin
