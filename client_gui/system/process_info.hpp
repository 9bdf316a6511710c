// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>

// Facts about the running program that the self-update needs.
namespace velorin {

// The absolute path of the running program's executable with links resolved; empty when the
// system does not tell.
std::filesystem::path current_executable_path();

std::uint64_t current_process_id();

}  // namespace velorin
