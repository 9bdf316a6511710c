// SPDX-License-Identifier: Apache-2.0
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velorin::testing {

// Makes a uniquely named directory for a test and removes it with its contents on destruction.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velorin-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    // mkdtemp replaced the XXXXXX in place, so pattern now holds the real name.
    path_ = pattern;
}

TempDir::~TempDir() {
    // Taking the error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace velorin::testing
