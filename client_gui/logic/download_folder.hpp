// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string_view>

// Which folder the download folder field names: the one place downloads and "Open" learn it.
namespace velorin {

// The field's text trimmed; empty text means the default download folder (default_save_dir).
// Throws InputError with a line for the chat log when the folder is not a full path (a relative
// one would land under whatever folder the program happens to run in), "~" included: it is not
// expanded.
std::filesystem::path download_folder(std::string_view field_text);

}  // namespace velorin
