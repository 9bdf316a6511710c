// SPDX-License-Identifier: Apache-2.0
#pragma once

// Two real sessions paired through an in-process relay, for file-transfer tests, and the files
// they move.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/event_recorder.hpp"
#include "support/relay_fixture.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "velorin/session/session.hpp"

namespace velorin::testing {

inline constexpr std::int64_t MiB = 1048576;

// `size` bytes whose content depends only on the position and the seed, so a shorter file is a
// prefix of a longer one with the same seed.
void write_pattern_file(const std::filesystem::path& path, std::int64_t size,
                        std::uint32_t seed = 1);
std::string file_sha256(const std::filesystem::path& path);
// Names of everything directly inside `folder`, sorted; empty when it does not exist.
std::vector<std::string> folder_entries(const std::filesystem::path& folder);
// Every regular file or link anywhere under `folder`, as paths relative to it.
std::vector<std::string> tree_entries(const std::filesystem::path& folder);

class TransferPair {
  public:
    // Starts both sessions and returns once each has seen the other's intro. A receiver that does
    // not announce capabilities gets legacy transfers.
    explicit TransferPair(bool receiver_announces_capabilities = true,
                          SessionTimings timings = fast_session_timings(),
                          relay::ServerOptions relay_options = test_relay_options());
    ~TransferPair();
    TransferPair(const TransferPair&) = delete;
    TransferPair& operator=(const TransferPair&) = delete;

    // Sends `path` and returns the offer the receiver was handed.
    nlohmann::json send_and_wait_for_offer(
        const std::filesystem::path& path,
        std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The receiver's outcome event for `file_id` ("received", "error" or "cancelled").
    RecordedEvent wait_for_download_outcome(
        const std::string& file_id, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    RecordedEvent wait_for_send_outcome(
        const std::string& file_id, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until the sender has uploaded every chunk of `file_id` (a streaming sender is "Sent"
    // only once the receiver stored them); throws when it does not within `timeout`.
    void wait_for_uploaded(const std::string& file_id,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20));

    TempDir files;  // files to send: files.path() / "out", received: "in"
    std::filesystem::path outbox() const { return files.path() / "out"; }
    std::filesystem::path inbox() const { return files.path() / "in"; }

    TestRelay relay;
    EventRecorder sender_events;
    EventRecorder receiver_events;
    std::shared_ptr<SecureSession> sender;
    std::shared_ptr<SecureSession> receiver;
};

// Matches events of one transfer.
EventRecorder::Predicate for_transfer(std::string file_id);

// Waits until `condition` holds; false when it still does not after `timeout`.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace velorin::testing
