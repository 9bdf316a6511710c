// SPDX-License-Identifier: Apache-2.0
// Resuming downloads from partial files, and the final hash check.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/transfer_pair.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::for_transfer;
using testing::MiB;
using testing::RecordedEvent;
using testing::TransferPair;
namespace fs = std::filesystem;

// Legacy sends put every chunk on the relay before the offer. Only a partial file the receiver
// made itself for the transfer is ever resumed (test_hostile_offers.cpp: planted ones are left
// alone), so each case lets a first attempt make it and then shapes it.
class Resume : public ::testing::Test {
  protected:
    TransferPair pair_{false};
    fs::path source_ = pair_.outbox() / "movie.bin";
    nlohmann::json offer_;
    std::string id_;

    void offer_file(std::int64_t size) {
        testing::write_pattern_file(source_, size);
        offer_ = pair_.send_and_wait_for_offer(source_);
        id_ = offer_.at("file_id").get<std::string>();
        fs::create_directories(pair_.inbox());
    }
    fs::path partial() const { return pair_.inbox() / ("movie.bin." + id_ + ".part"); }
    // The receiver's own partial file of `chunks` whole chunks: a first attempt stops when the
    // next one fails, and since no delete reaches the relay meanwhile, every chunk stays there.
    void interrupt_at(std::int64_t chunks) {
        pair_.relay->add_fault({"DELETE", "/chunks/", 500, 0ms, -1});
        pair_.relay->add_fault({"GET", "/chunks/" + std::to_string(chunks), 500, 0ms, -1});
        const RecordedEvent failed = download();
        ASSERT_EQ(failed.type, "error") << failed.text();
        ASSERT_EQ(failed.payload.at("resumable"), true);
        pair_.relay->clear_faults();
        ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(partial())), chunks * MiB);
    }
    // The partial file cut to `size` bytes, then `extra` bytes that do not belong to it.
    void shape_partial(std::int64_t size, std::int64_t extra = 0) {
        fs::resize_file(partial(), static_cast<std::uintmax_t>(size));
        std::ofstream(partial(), std::ios::binary | std::ios::app) << std::string(extra, 'x');
    }
    RecordedEvent download() {
        pair_.receiver->download_offer(offer_, pair_.inbox());
        return pair_.wait_for_download_outcome(id_);
    }
    // Downloads the offer once more after an earlier attempt ended; its outcome.
    RecordedEvent retry() {
        const auto ended = [this](const RecordedEvent& event) {
            return event.payload.value("id", std::string()) == id_ &&
                   (event.type == "received" || event.type == "error" || event.type == "cancelled");
        };
        const std::size_t before = pair_.receiver_events.count("", ended);
        transfer_events_before_ = pair_.receiver_events.count("transfer", for_transfer(id_));
        pair_.receiver->download_offer(offer_, pair_.inbox());
        if (!pair_.receiver_events.wait_for_count("", before + 1, ended, 20s))
            throw std::runtime_error("the retry did not end");
        return pair_.receiver_events.matching("", ended).at(before);
    }
    // The first "transfer" event of the latest attempt.
    RecordedEvent first_transfer_event(std::size_t later = 0) const {
        return pair_.receiver_events.matching("transfer", for_transfer(id_))
            .at(transfer_events_before_ + later);
    }
    void expect_received_intact(const RecordedEvent& outcome) const {
        ASSERT_EQ(outcome.type, "received") << outcome.text();
        EXPECT_EQ(testing::file_sha256(pair_.inbox() / "movie.bin"), testing::file_sha256(source_));
        EXPECT_EQ(testing::folder_entries(pair_.inbox()), std::vector<std::string>{"movie.bin"});
    }

    std::size_t transfer_events_before_ = 0;
};

TEST_F(Resume, ThreeMegabytesOfTenResumeAtChunkThree) {
    offer_file(10 * MiB);
    interrupt_at(3);
    expect_received_intact(retry());
    const RecordedEvent first = first_transfer_event();
    EXPECT_EQ(first.text(), "Resuming movie.bin.");
    EXPECT_EQ(first.payload.at("percent"), 30);
    EXPECT_EQ(first.payload.at("bytes_done"), 3 * MiB);
    EXPECT_EQ(first_transfer_event(1).text(), "Downloaded movie.bin: 40%");
    // Chunks 0 to 2 were not fetched again, so they are still on the relay.
    EXPECT_EQ(pair_.relay->stored_chunk_count(), 3u);
}

struct DiscardCase {
    const char* name;
    std::int64_t interrupted_at;
    std::int64_t kept;
    std::int64_t extra;
};

class DiscardedPartial : public Resume, public ::testing::WithParamInterface<DiscardCase> {};

TEST_P(DiscardedPartial, IsEmptiedAndTheDownloadStartsOver) {
    offer_file(3 * MiB);
    interrupt_at(GetParam().interrupted_at);
    shape_partial(GetParam().kept, GetParam().extra);
    expect_received_intact(retry());
    EXPECT_EQ(first_transfer_event().text(), "Downloading movie.bin.");
    EXPECT_EQ(first_transfer_event().payload.at("bytes_done"), 0);
    EXPECT_EQ(pair_.relay->stored_chunk_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscardedPartial,
                         ::testing::Values(DiscardCase{"TornFirstChunk", 1, 0, MiB - 1},
                                           DiscardCase{"LongerThanOffer", 2, 3 * MiB, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Resume, EmptiedPartialStartsAtChunkZero) {
    offer_file(2 * MiB);
    interrupt_at(1);
    shape_partial(0);
    expect_received_intact(retry());
    EXPECT_EQ(first_transfer_event().text(), "Downloading movie.bin.");
}

TEST_F(Resume, CompletePartialIsVerifiedWithoutAnyRelayRequest) {
    offer_file(3 * MiB);
    interrupt_at(2);
    std::ifstream in(source_, std::ios::binary);
    in.seekg(2 * MiB);
    std::ofstream(partial(), std::ios::binary | std::ios::app) << in.rdbuf();
    // Any chunk request would fail the download.
    pair_.relay->add_fault({"", "/chunks/", 500, 0ms, -1});
    expect_received_intact(retry());
    EXPECT_EQ(first_transfer_event().text(), "Resuming movie.bin.");
    EXPECT_EQ(first_transfer_event().payload.at("percent"), 100);
    EXPECT_EQ(pair_.receiver_events.count("transfer", for_transfer(id_)),
              transfer_events_before_ + 1);
    EXPECT_EQ(pair_.relay->stored_chunk_count(), 3u);
}

// The chunks after the failed one may have been fetched ahead already: they were not stored, so
// they stay on the relay for the next attempt.
TEST_F(Resume, FailedDownloadKeepsItsPartialFileAndALaterAttemptResumes) {
    offer_file(8 * MiB);
    pair_.relay->add_fault({"GET", "/chunks/2", 500, 0ms, -1});
    const RecordedEvent failed = download();
    ASSERT_EQ(failed.type, "error");
    EXPECT_EQ(failed.payload.at("resumable"), true);
    EXPECT_EQ(failed.payload.at("bytes_done"), 2 * MiB);
    EXPECT_EQ(fs::file_size(partial()), static_cast<std::uintmax_t>(2 * MiB));
    EXPECT_EQ(pair_.relay->stored_chunk_count(), 6u);

    pair_.relay->clear_faults();
    const std::size_t before = pair_.receiver_events.count("transfer", for_transfer(id_));
    pair_.receiver->download_offer(offer_, pair_.inbox());
    ASSERT_TRUE(pair_.receiver_events.wait_for("received", for_transfer(id_), 20s));
    const auto events = pair_.receiver_events.matching("transfer", for_transfer(id_));
    EXPECT_EQ(events.at(before).text(), "Resuming movie.bin.");
    EXPECT_EQ(events.at(before).payload.at("percent"), 25);
    EXPECT_EQ(testing::file_sha256(pair_.inbox() / "movie.bin"), testing::file_sha256(source_));
}

// A crash in the middle of an append leaves part of chunk k at the end of the partial file, while
// chunks 0 to k-1 are already gone from the relay: only the torn part may go.
TEST_F(Resume, TornPartialIsCutBackToItsLastWholeChunkAndCompletes) {
    offer_file(5 * MiB + 3);
    pair_.relay->add_fault({"GET", "/chunks/3", 500, 0ms, -1});
    ASSERT_EQ(download().type, "error");
    ASSERT_EQ(fs::file_size(partial()), static_cast<std::uintmax_t>(3 * MiB));
    ASSERT_EQ(pair_.relay->stored_chunk_count(), 3u) << "chunks 0 to 2 are gone from the relay";
    std::ofstream(partial(), std::ios::binary | std::ios::app) << std::string(MiB / 2, 'x');

    pair_.relay->clear_faults();
    const std::size_t before = pair_.receiver_events.count("transfer", for_transfer(id_));
    const RecordedEvent outcome = retry();
    ASSERT_EQ(outcome.type, "received") << outcome.text();
    const RecordedEvent resumed =
        pair_.receiver_events.matching("transfer", for_transfer(id_)).at(before);
    EXPECT_EQ(resumed.text(), "Resuming movie.bin.");
    EXPECT_EQ(resumed.payload.at("bytes_done"), 3 * MiB);
    EXPECT_EQ(testing::file_sha256(pair_.inbox() / "movie.bin"), testing::file_sha256(source_));
    EXPECT_EQ(testing::folder_entries(pair_.inbox()), std::vector<std::string>{"movie.bin"});
}

// Cancel pressed while nothing runs for the transfer (its download had failed) must not reach
// the Retry, which would delete the partial file whose chunks the relay no longer has.
TEST_F(Resume, CancelWhileNothingRunsLeavesTheRetryAlone) {
    offer_file(3 * MiB);
    pair_.relay->add_fault({"GET", "/chunks/2", 500, 0ms, -1});
    ASSERT_EQ(download().type, "error");
    pair_.receiver->cancel_transfer(id_);
    ASSERT_TRUE(pair_.receiver_events.wait_for_text(
        "log", "Cancel requested for the selected transfer.", 5s));

    pair_.relay->clear_faults();
    const RecordedEvent outcome = retry();
    ASSERT_EQ(outcome.type, "received") << outcome.text();
    EXPECT_EQ(testing::file_sha256(pair_.inbox() / "movie.bin"), testing::file_sha256(source_));
}

TEST_F(Resume, WrongHashLeavesNoPartialFileAndIsNotResumable) {
    offer_file(2 * MiB + 3);
    offer_["sha256"] = std::string(64, '0');
    const RecordedEvent outcome = download();
    ASSERT_EQ(outcome.type, "error");
    EXPECT_EQ(outcome.text(), "File download failed: Downloaded file hash did not match.");
    EXPECT_EQ(outcome.payload.at("resumable"), false);
    EXPECT_EQ(outcome.payload.at("bytes_done"), 2 * MiB + 3);
    EXPECT_EQ(outcome.payload.at("direction"), "receive");
    EXPECT_EQ(testing::folder_entries(pair_.inbox()), std::vector<std::string>{});
}

TEST_F(Resume, TakenNamesGetANumberedFreeName) {
    offer_file(10);
    std::ofstream(pair_.inbox() / "movie.bin") << "older";
    const RecordedEvent outcome = download();
    ASSERT_EQ(outcome.type, "received");
    EXPECT_EQ(outcome.payload.at("path"), (pair_.inbox() / "movie (1).bin").string());
    EXPECT_EQ(testing::file_sha256(pair_.inbox() / "movie (1).bin"), testing::file_sha256(source_));
}

}  // namespace
}  // namespace velorin
