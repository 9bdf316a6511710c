// SPDX-License-Identifier: Apache-2.0
// Transfers between two real sessions on one machine (loopback links) through the in-process
// relay: direct while a link is up, through the relay otherwise, never losing a byte.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/event_recorder.hpp"
#include "support/relay_fixture.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/transfer_pair.hpp"
#include "velorin/direct/direct_link.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

using testing::for_transfer;
using testing::MiB;
using testing::RecordedEvent;
namespace fs = std::filesystem;

SessionTimings direct_timings() {
    SessionTimings timings = testing::fast_session_timings();
    timings.allow_direct = true;
    timings.direct.silence_timeout_seconds = 1.5;
    timings.direct.redial_min_seconds = 0.2;
    timings.direct.redial_max_seconds = 0.4;
    return timings;
}

// Called with every event of one side before it is recorded, on the thread that emits it.
using Hook = std::function<void(const std::string& type, const nlohmann::json& payload)>;

struct Side {
    testing::EventRecorder events;
    std::shared_ptr<std::mutex> hook_lock = std::make_shared<std::mutex>();
    std::shared_ptr<Hook> hook = std::make_shared<Hook>();
    std::shared_ptr<SecureSession> session;

    EventSink sink() {
        return [recorded = events.sink(), lock = hook_lock, hook = hook](const std::string& type,
                                                                         nlohmann::json payload) {
            Hook call;
            {
                std::lock_guard guard(*lock);
                call = *hook;
            }
            if (call)
                call(type, payload);
            recorded(type, std::move(payload));
        };
    }
    void set_hook(Hook next) {
        std::lock_guard guard(*hook_lock);
        *hook = std::move(next);
    }
};

class DirectPair {
  public:
    DirectPair(SessionTimings sender_timings, SessionTimings receiver_timings) {
        fs::create_directories(files.path() / "out");
        const PairCode code = generate_pair_code();
        sender.session = SecureSession::create(relay.url(), code, "Alice", sender.sink(), "", "",
                                               sender_timings);
        receiver.session = SecureSession::create(relay.url(), code, "Bob", receiver.sink(), "", "",
                                                 receiver_timings);
        sender.session->start();
        receiver.session->start();
        if (!sender.events.wait_for("peer", {}, std::chrono::seconds(10)) ||
            !receiver.events.wait_for("peer", {}, std::chrono::seconds(10)))
            throw std::runtime_error("the two sessions did not pair");
    }
    ~DirectPair() {
        sender.set_hook({});
        receiver.set_hook({});
        testing::stop_and_release(sender.session);
        testing::stop_and_release(receiver.session);
    }

    // Sends a file of `size` bytes, takes the offer and gives the receiver's outcome.
    RecordedEvent transfer(std::int64_t size) {
        source = files.path() / "out" / "data.bin";
        testing::write_pattern_file(source, size);
        const std::size_t before = receiver.events.count("file_offer");
        sender.session->send_file(source);
        if (!receiver.events.wait_for_count("file_offer", before + 1, {}, std::chrono::seconds(20)))
            throw std::runtime_error("no file offer arrived");
        const nlohmann::json offer =
            receiver.events.matching("file_offer").at(before).payload.at("offer");
        id = offer.at("file_id").get<std::string>();
        receiver.session->download_offer(offer, files.path() / "in");
        const auto ended = [](const RecordedEvent& event) {
            return event.type == "received" || event.type == "error" || event.type == "cancelled";
        };
        const auto outcome = receiver.events.wait_for(
            "", [&](const RecordedEvent& event) { return ended(event) && for_transfer(id)(event); },
            std::chrono::seconds(60));
        if (!outcome)
            throw std::runtime_error("the download did not end");
        return *outcome;
    }
    std::string received_sha256() const {
        return testing::file_sha256(files.path() / "in" / "data.bin");
    }
    // The paths named by one side's "log" lines of the transfer, in order.
    std::vector<std::string> paths(const Side& side) const {
        std::vector<std::string> named;
        for (const RecordedEvent& event : side.events.matching("log", for_transfer(id))) {
            if (event.payload.contains("path"))
                named.push_back(event.payload.at("path").get<std::string>());
        }
        return named;
    }
    std::size_t chunk_requests() {
        return relay->most_chunk_requests_at_once("GET") +
               relay->most_chunk_requests_at_once("POST") +
               relay->most_chunk_requests_at_once("DELETE");
    }

    testing::TempDir files;
    testing::TestRelay relay;
    Side sender;
    Side receiver;
    fs::path source;
    std::string id;
};

TEST(SessionDirect, AFileGoesDirectAndTheRelaySeesNoChunkRequest) {
    DirectPair pair(direct_timings(), direct_timings());
    const RecordedEvent outcome = pair.transfer(5 * MiB + 17);
    ASSERT_EQ(outcome.type, "received") << outcome.text();
    EXPECT_EQ(pair.received_sha256(), testing::file_sha256(pair.source));
    ASSERT_TRUE(pair.sender.events.wait_for("transfer", [&](const RecordedEvent& event) {
        return for_transfer(pair.id)(event) && event.text() == "Sent data.bin.";
    }));
    EXPECT_EQ(pair.chunk_requests(), 0u);
    EXPECT_EQ(pair.paths(pair.sender), std::vector<std::string>{"direct"});
    EXPECT_EQ(pair.paths(pair.receiver), std::vector<std::string>{"direct"});
    const auto direct_line = pair.receiver.events.matching("log", for_transfer(pair.id));
    ASSERT_FALSE(direct_line.empty());
    EXPECT_EQ(direct_line.front().text(), "Path of data.bin: direct.");
}

// The listener the link was dialed to: the port at the end of the dialing side's remote.
std::uint16_t listener_port(DirectPair& pair) {
    for (Side* side : {&pair.sender, &pair.receiver}) {
        const std::shared_ptr<DirectLink> link = side->session->direct_link();
        if (link && link->dialed_here()) {
            const std::string& remote = link->remote();
            return static_cast<std::uint16_t>(std::stoi(remote.substr(remote.rfind(':') + 1)));
        }
    }
    return 0;
}

// Strangers at a session's listener while a real transfer goes on: a thousand connections at
// once, some of them writing garbage, are all closed within the handshake bound, and the
// transfer stays on its link.
TEST(SessionDirect, StrangersAtTheListenerAreClosedWhileTheFileGoesOnDirect) {
    SessionTimings timings = direct_timings();
    timings.direct.handshake_timeout_seconds = 1.0;
    timings.sync_batch_chunks = 1;
    DirectPair pair(timings, timings);
    ASSERT_TRUE(testing::eventually([&] { return listener_port(pair) != 0; }));
    const std::uint16_t port = listener_port(pair);

    std::vector<int> strangers;
    std::thread flood([&] {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 1000; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0)
                break;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                i % 10 == 0) {
                const std::string garbage(4096, static_cast<char>(0x16 + i % 7));
                (void)!::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
            }
            strangers.push_back(fd);
        }
    });
    const RecordedEvent outcome = pair.transfer(120 * MiB);
    flood.join();
    ASSERT_EQ(outcome.type, "received") << outcome.text();
    EXPECT_EQ(pair.received_sha256(), testing::file_sha256(pair.source));
    EXPECT_EQ(pair.paths(pair.receiver), std::vector<std::string>{"direct"});
    EXPECT_EQ(pair.chunk_requests(), 0u);
    ASSERT_EQ(strangers.size(), 1000u);
    // Each is closed from the far side: a read gives its end (or a reset).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    std::size_t open = 0;
    for (const int fd : strangers) {
        pollfd item{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        bool closed = false;
        while (!closed && ::poll(&item, 1, static_cast<int>(std::max<long>(left.count(), 0))) > 0) {
            char buffer[256];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            closed = got <= 0;
        }
        open += closed ? 0 : 1;
        ::close(fd);
    }
    EXPECT_EQ(open, 0u);
}

// Turned off on either side, or a peer without the capability: the relay only, and no message of
// a kind the other side would not know.
struct OffCase {
    const char* name;
    bool sender_allows;
    bool receiver_allows;
    bool receiver_announces;
};

class SessionDirectOff : public ::testing::TestWithParam<OffCase> {};

TEST_P(SessionDirectOff, TheRelayCarriesEveryChunk) {
    SessionTimings sender = direct_timings();
    SessionTimings receiver = direct_timings();
    sender.allow_direct = GetParam().sender_allows;
    receiver.allow_direct = GetParam().receiver_allows;
    receiver.announce_capabilities = GetParam().receiver_announces;
    DirectPair pair(sender, receiver);
    const RecordedEvent outcome = pair.transfer(3 * MiB);
    ASSERT_EQ(outcome.type, "received") << outcome.text();
    EXPECT_EQ(pair.received_sha256(), testing::file_sha256(pair.source));
    EXPECT_GT(pair.chunk_requests(), 0u);
    EXPECT_EQ(pair.sender.session->direct_link(), nullptr);
    EXPECT_EQ(pair.receiver.session->direct_link(), nullptr);
    for (const Side* side : {&pair.sender, &pair.receiver}) {
        for (const std::string& text : side->events.texts("log")) {
            EXPECT_EQ(text.find("unknown secure message"), std::string::npos) << text;
            EXPECT_EQ(text.find("Path of"), std::string::npos) << text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionDirectOff,
                         ::testing::Values(OffCase{"SenderOff", false, true, true},
                                           OffCase{"ReceiverOff", true, false, true},
                                           OffCase{"OlderReceiver", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A link closed mid-transfer by either side: the chunks from the first one not acknowledged go
// through the relay (paced here, so that the relay's part lasts), and the link that both sides
// dial again takes over from the receiver's next chunk.
class SessionDirectCut : public ::testing::TestWithParam<bool> {};

TEST_P(SessionDirectCut, TheFileArrivesWholeAcrossBothSwitches) {
    const bool cut_at_sender = GetParam();
    SessionTimings timings = direct_timings();
    timings.direct.redial_min_seconds = 0.3;
    timings.direct.redial_max_seconds = 0.3;
    timings.sync_batch_chunks = 2;
    DirectPair pair(timings, timings);
    pair.relay->add_fault({"POST", "/chunks/", 0, std::chrono::milliseconds(40), -1});
    std::atomic<bool> cut_done{false};
    Side& cutter = cut_at_sender ? pair.sender : pair.receiver;
    pair.receiver.set_hook([&](const std::string& type, const nlohmann::json& payload) {
        if (type != "transfer" || payload.value("bytes_done", std::int64_t(0)) < 6 * MiB ||
            cut_done.exchange(true))
            return;
        if (const std::shared_ptr<DirectLink> link = cutter.session->direct_link())
            link->close();
    });
    const RecordedEvent outcome = pair.transfer(60 * MiB + 3);
    ASSERT_EQ(outcome.type, "received") << outcome.text();
    EXPECT_TRUE(cut_done);
    EXPECT_EQ(pair.received_sha256(), testing::file_sha256(pair.source));
    EXPECT_TRUE(pair.sender.events.wait_for(
        "transfer",
        [&](const RecordedEvent& event) {
            return for_transfer(pair.id)(event) && event.text() == "Sent data.bin.";
        },
        std::chrono::seconds(20)));
    const std::vector<std::string> paths = {"direct", "relay", "direct"};
    EXPECT_EQ(pair.paths(pair.receiver), paths);
    EXPECT_EQ(pair.paths(pair.sender), paths);
    EXPECT_GT(pair.chunk_requests(), 0u);
    // What went up to the relay is gone from it once the file is there: fetched and deleted,
    // or uploaded again after the drop and never fetched, or put there after the link was back.
    EXPECT_TRUE(testing::eventually([&] { return pair.relay->stored_chunk_count() == 0; }));
    EXPECT_EQ(pair.sender.events.count("error") + pair.receiver.events.count("error"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionDirectCut, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "SenderCuts" : "ReceiverCuts");
});

}  // namespace
}  // namespace velorin
