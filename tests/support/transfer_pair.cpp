// SPDX-License-Identifier: Apache-2.0
#include "support/transfer_pair.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/session_harness.hpp"
#include "velorin/crypto/crypto.hpp"

namespace velorin::testing {
namespace {

namespace fs = std::filesystem;
// Builds what file-transfer tests run on: two sessions in one process, joined by a relay, each
// reporting to its own event recorder. A test writes a patterned file, has the sender offer it,
// then blocks on the recorders until the event it needs turns up. The waits on a pair throw when
// their time runs out, so a stalled transfer fails with a message instead of hanging. The hashing
// and listing helpers then let a test compare what arrived with what was sent.
constexpr std::int64_t BLOCK = 1 << 20;

}  // namespace

void write_pattern_file(const fs::path& path, std::int64_t size, std::uint32_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(static_cast<std::size_t>(BLOCK));
    for (std::int64_t offset = 0; offset < size; offset += BLOCK) {
        // The last block may be short: 1,500,000 bytes are written as 1,048,576 and then 451,424.
        // A size of 0 skips the loop and leaves an empty file.
        const std::int64_t length = std::min(BLOCK, size - offset);
        // Restarting the state from the seed and the block number keeps a block's bytes
        // independent of the file's size. With seed 1, block 0 starts from 2654435761 and block 1
        // from 2654435762; the unsigned arithmetic wraps by design.
        std::uint32_t state = seed * 2654435761u + static_cast<std::uint32_t>(offset / BLOCK);
        for (std::int64_t i = 0; i < length; ++i) {
            state = state * 1664525u + 1013904223u;
            // The top byte is used because the low bits of such a generator repeat quickly; the
            // lowest one merely alternates.
            block[static_cast<std::size_t>(i)] = static_cast<char>(state >> 24);
        }
        out.write(block.data(), static_cast<std::streamsize>(length));
    }
    // Stream errors stick, so this one check covers a failed open as well as a failed write in the
    // loop above.
    if (!out)
        throw std::runtime_error("could not write " + path.string());
}

namespace {

std::optional<RecordedEvent> _outcome(const EventRecorder& events, const std::string& file_id,
                                      std::chrono::milliseconds timeout) {
    return events.wait_for(
        "",
        [file_id](const RecordedEvent& event) {
            const bool outcome =
                event.type == "received" || event.type == "error" || event.type == "cancelled";
            // value() supplies a default for a missing key, where at() would throw on events that
            // carry no id.
            return outcome && event.payload.value("id", std::string()) == file_id;
        },
        timeout);
}

}  // namespace

std::string file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Sha256 digest;
    std::vector<std::uint8_t> block(static_cast<std::size_t>(BLOCK));
    while (in) {
        in.read(reinterpret_cast<char*>(block.data()), BLOCK);
        // The final read usually comes up short and fails the stream, yet its bytes still count,
        // so gcount() decides how much is hashed. After an exact multiple of the block size, one
        // more read adds 0 bytes.
        digest.update(ByteView(block.data(), static_cast<std::size_t>(in.gcount())));
    }
    return digest.hex_digest();
}

std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code overload a folder that cannot be opened gives an end iterator instead of
    // an exception, so the loop simply does not run.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> tree_entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        // Directories are listed along with their contents: a folder holding "a/b.txt" gives "a"
        // and "a/b.txt".
        names.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

EventRecorder::Predicate for_transfer(std::string file_id) {
    // The predicate owns its copy of the id, so it may outlive the caller's string.
    return [file_id = std::move(file_id)](const RecordedEvent& event) {
        return event.payload.value("id", std::string()) == file_id;
    };
}

TransferPair::TransferPair(bool receiver_announces_capabilities, SessionTimings timings,
                           relay::ServerOptions relay_options)
    : relay(RelayTransport::http, std::move(relay_options)) {
    fs::create_directories(outbox());
    const PairCode code = generate_pair_code();
    sender =
        SecureSession::create(relay.url(), code, "Alice", sender_events.sink(), "", "", timings);
    // Works on a copy, so that the capability switch affects the receiver alone and the sender
    // keeps the timings as given.
    SessionTimings receiver_timings = timings;
    receiver_timings.announce_capabilities = receiver_announces_capabilities;
    receiver = SecureSession::create(relay.url(), code, "Bob", receiver_events.sink(), "", "",
                                     receiver_timings);
    sender->start();
    receiver->start();
    // Each side learns of the other separately, so both must report a peer. The waits run in turn
    // and can take 20 seconds together.
    if (!sender_events.wait_for("peer", {}, std::chrono::seconds(10)) ||
        !receiver_events.wait_for("peer", {}, std::chrono::seconds(10))) {
        throw std::runtime_error("the two sessions did not pair");
    }
}

TransferPair::~TransferPair() {
    // The destructor body runs before any member is destroyed, so the relay and the recorders
    // still exist while the sessions stop.
    stop_and_release(sender);
    stop_and_release(receiver);
}

nlohmann::json TransferPair::send_and_wait_for_offer(const fs::path& path,
                                                     std::chrono::milliseconds timeout) {
    // Counted before sending, or a quick offer could be mistaken for an earlier one. With 2 offers
    // already recorded, the wait is for a third, read at index 2. Overlapping calls on one pair
    // would mix up their offers.
    const std::size_t before = receiver_events.count("file_offer");
    sender->send_file(path);
    if (!receiver_events.wait_for_count("file_offer", before + 1, {}, timeout))
        throw std::runtime_error("no file offer arrived");
    return receiver_events.matching("file_offer").at(before).payload.at("offer");
}

RecordedEvent TransferPair::wait_for_download_outcome(const std::string& file_id,
                                                      std::chrono::milliseconds timeout) {
    auto outcome = _outcome(receiver_events, file_id, timeout);
    // Only a timeout throws; an "error" or "cancelled" event is returned like a success, so
    // callers must check its type.
    if (!outcome)
        throw std::runtime_error("the download of " + file_id + " did not end");
    return *outcome;
}

RecordedEvent TransferPair::wait_for_send_outcome(const std::string& file_id,
                                                  std::chrono::milliseconds timeout) {
    auto outcome = sender_events.wait_for(
        "",
        [file_id](const RecordedEvent& event) {
            if (event.payload.value("id", std::string()) != file_id)
                return false;
            // Success has no event type of its own here and is recognised by its text; rfind(...,
            // 0) == 0 means "starts with". Rewording that status text would make this wait time
            // out.
            return event.type == "error" || event.type == "cancelled" ||
                   (event.type == "transfer" && event.text().rfind("Sent ", 0) == 0);
        },
        timeout);
    if (!outcome)
        throw std::runtime_error("the send of " + file_id + " did not end");
    return *outcome;
}

void TransferPair::wait_for_uploaded(const std::string& file_id,
                                     std::chrono::milliseconds timeout) {
    const auto uploaded = sender_events.wait_for(
        "transfer",
        [file_id](const RecordedEvent& event) {
            const std::string text = event.text();
            // Errors and cancellations do not match, so a failed upload shows up as a timeout. A
            // missing percent counts as 0, which keeps early progress events from matching.
            return event.payload.value("id", std::string()) == file_id &&
                   (text.rfind("Sent ", 0) == 0 ||
                    ((text.rfind("Streamed ", 0) == 0 || text.rfind("Uploaded ", 0) == 0) &&
                     event.payload.value("percent", 0) == 100));
        },
        timeout);
    if (!uploaded)
        throw std::runtime_error("the upload of " + file_id + " did not end");
}

// Polls on the calling thread about every 10 ms. The condition is tested before the deadline, so
// it runs at least once even with a zero timeout.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace velorin::testing
