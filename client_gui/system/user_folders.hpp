// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The per-user folders the application stores things in, and the conversion between paths and
// the UTF-8 text the rest of the application uses.
namespace velorin {

// The folder named by the environment variable `name`, or none when it is unset or empty.
std::optional<std::filesystem::path> env_folder(const char* name);

// The user's home folder: USERPROFILE on Windows, else HOME, else the account's home directory.
// Empty when none of them is known.
std::filesystem::path home_folder();

// UTF-8 text of a path. Defined once, by the core library (velorin/safe_filename.cpp): the
// session and the window must agree on it, and a second definition would clash at link time.
std::string path_text(const std::filesystem::path& path);
std::filesystem::path path_from_text(std::string_view text);

}  // namespace velorin
