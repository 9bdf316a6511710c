// SPDX-License-Identifier: Apache-2.0
#pragma once

// A real pair beside an attack: two sessions pair through a relay given by its URL (a relay
// program, typically) and move one file, on a thread of their own, while the test attacks the
// relay; the test then asks whether the file arrived whole.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace velorin::testing {

class LivePair {
  public:
    // Starts at once. `relay_token` may be empty (a relay without tokens).
    explicit LivePair(std::string relay_url, std::int64_t file_bytes = 3 * 1024 * 1024,
                      std::string relay_token = std::string());
    ~LivePair();  // waits for the pair's thread
    LivePair(const LivePair&) = delete;
    LivePair& operator=(const LivePair&) = delete;

    // Waits until the pair is done; "" when the file arrived whole, otherwise what failed.
    std::string outcome();

  private:
    void _run(std::string relay_url, std::int64_t file_bytes, std::string relay_token);

    TempDir files_;
    std::string failure_ = "not done";
    std::thread thread_;
};

}  // namespace velorin::testing
