// SPDX-License-Identifier: Apache-2.0
// Direct links between two client namespaces on one bridge (tests/netns/lan_topology.sh), each
// end a process of its own: they connect over the bridge, move sealed chunks both ways, and
// notice a cut of the direct path (dropped or rejected) within seconds; and whole sessions
// (velorin-cli in each namespace, velorin-relay behind the delayed link) that move a file direct,
// and through the relay while the direct path is cut. Root only.

#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/cli_processes.hpp"
#include "support/temp_dir.hpp"
#include "support/transfer_pair.hpp"
#include "velorin/common/encoding.hpp"
#include "velorin/crypto/crypto.hpp"

namespace velorin {
namespace {

using testing::ChildProcess;
using namespace std::chrono_literals;

// Seconds since an arbitrary start, as a double, from a clock that wall-time changes do not move.
// On Linux every process reads the same CLOCK_MONOTONIC, also inside another network namespace,
// which lets the cut test subtract its own reading from the "t" a peer reports.
double monotonic() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Holds the topology for a whole suite and the peers' meeting data for a single test. The derived
// fixtures LanCut and LanSession are suites of their own, so gtest runs the suite setup and
// teardown again for each of them, on the same static members.
class LanTopology : public ::testing::Test {
  protected:
    // Runs once before the suite's first test. It cannot skip or fail the tests from here, so
    // without root it leaves everything unset and on a failed start it records a text in failure_;
    // SetUp turns both into a result for each test.
    static void SetUpTestSuite() {
        if (geteuid() != 0)
            return;
        dir_ = new testing::TempDir();
        keeper_ = new ChildProcess(VELORIN_LAN_TOPOLOGY, {"up", dir_->path().string()});
        // The keeper stays running while the topology is in use and prints "ready" once it is up.
        // topology.env may be read only after that line.
        const std::optional<std::string> line = keeper_->read_line(120s);
        if (!line || *line != "ready") {
            keeper_->signal(SIGTERM);
            keeper_->wait_for_exit(30s);
            failure_ = "the topology did not come up: " + keeper_->read_stderr();
            return;
        }
        std::ifstream env(dir_->path() / "topology.env");
        for (std::string entry; std::getline(env, entry);) {
            // Splits at the first '=' only, so a value may contain more of them: "K=a=b" stores
            // "a=b" under "K". Lines without '=' are skipped.
            const auto equals = entry.find('=');
            if (equals != std::string::npos)
                (*topology_)[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
    }

    static void TearDownTestSuite() {
        // keeper_ is null when the setup returned early for lack of root.
        if (keeper_) {
            keeper_->signal(SIGTERM);
            keeper_->wait_for_exit(60s);
        }
        // Deleted only after the keeper had its time to exit, because it was started on the
        // directory dir_ stands for. The pointers are nulled since the next suite reuses them.
        delete keeper_;
        delete dir_;
        keeper_ = nullptr;
        dir_ = nullptr;
    }

    // A skip or a fatal failure here keeps the test body from running, so the bodies may rely on
    // topology_ being filled.
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "network namespace tests need root";
        ASSERT_EQ(failure_, "");
    }

    // Throws std::out_of_range when topology.env did not define the name, instead of passing an
    // empty argument on to a command.
    static std::string at(const std::string& name) { return topology_->at(name); }

    // One end of the link in client namespace "A" or "B"; a is the lower client ID.
    std::unique_ptr<ChildProcess> peer(const std::string& side, std::vector<std::string> extra) {
        // The two ends get mirrored names and IDs but the same meeting directory and key.
        // "AAAAAAAA" sorts before "BBBBBBBB", so side A is the one expected to dial.
        const bool a = side == "A";
        std::vector<std::string> arguments = {"netns",
                                              "exec",
                                              at("LAN_NS_" + side),
                                              VELORIN_DIRECT_LINK_PEER,
                                              "--dir",
                                              meeting_.path().string(),
                                              "--name",
                                              a ? "a" : "b",
                                              "--peer",
                                              a ? "b" : "a",
                                              "--own-id",
                                              a ? "AAAAAAAA" : "BBBBBBBB",
                                              "--peer-id",
                                              a ? "BBBBBBBB" : "AAAAAAAA",
                                              "--key",
                                              key_hex_,
                                              "--quick"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<ChildProcess>("/usr/sbin/ip", arguments);
    }

    // Reads both ends' events until `until` holds for every side or `seconds` pass.
    using Events = std::map<std::string, std::vector<nlohmann::json>>;
    // The events pile up in events_ over several calls, so `until` also sees those of earlier
    // calls: waiting for a second "up" means asking for a count above 1. Running out of time is
    // not reported here; callers check the counts afterwards.
    Events read_events(ChildProcess& a, ChildProcess& b, double seconds,
                       const std::function<bool(const std::vector<nlohmann::json>&)>& until) {
        const double deadline = monotonic() + seconds;
        while (monotonic() < deadline && !(until(events_["A"]) && until(events_["B"]))) {
            // Each pass takes at most one line per side and waits at most 50 ms for it, so a quiet
            // side cannot hold up the other.
            for (auto [side, process] : {std::pair{"A", &a}, std::pair{"B", &b}}) {
                // A side that is finished is not read further. Its last event is therefore the one
                // that met the condition, which lets the tests use back(), and later lines wait
                // for the next call.
                if (until(events_[side]))
                    continue;
                if (const auto line = process->read_line(50ms))
                    events_[side].push_back(nlohmann::json::parse(*line));
            }
        }
        return events_;
    }

    static int count(const std::vector<nlohmann::json>& events, const std::string& type) {
        int found = 0;
        for (const auto& event : events)
            found += event.value("event", "") == type ? 1 : 0;
        return found;
    }

    // Shared by all tests of a suite; static because the suite setup runs without a fixture
    // object.
    static inline testing::TempDir* dir_ = nullptr;
    static inline ChildProcess* keeper_ = nullptr;
    static inline std::string failure_;
    static inline std::map<std::string, std::string>* topology_ =
        new std::map<std::string, std::string>();
    // gtest builds a new fixture object for each test, so this directory, the key below (32 random
    // bytes, 64 hex digits) and the collected events never carry over from one test to the next.
    testing::TempDir meeting_;
    std::string key_hex_ = hex_encode(random_bytes(32));
    Events events_;
};

TEST_F(LanTopology, TwoClientsOnOneBridgeLinkDirectlyAndMoveSealedChunksBothWays) {
    // The counts are crossed: the 24 chunks A sends are the 24 B waits for, and the 12 from B are
    // those A waits for.
    auto a = peer("A", {"--seal", "--send", "24", "--receive", "12"});
    auto b = peer("B", {"--seal", "--send", "12", "--receive", "24"});
    // "failed" ends the wait too, so a broken link shows up at once and not after the full 60
    // seconds.
    const Events events = read_events(*a, *b, 60, [](const std::vector<nlohmann::json>& seen) {
        return count(seen, "done") + count(seen, "failed") > 0;
    });
    EXPECT_EQ(a->wait_for_exit(10s), 0) << a->read_stderr();
    EXPECT_EQ(b->wait_for_exit(10s), 0) << b->read_stderr();
    for (const auto& [side, seen] : events) {
        ASSERT_FALSE(seen.empty()) << side;
        const nlohmann::json& up = seen.front();
        ASSERT_EQ(up.value("event", ""), "up") << up.dump();
        // Over the bridge (IPv4 or IPv6), to the other client, on the link the lower ID dialed.
        const std::string other = side == "A" ? "B" : "A";
        // rfind with position 0 is a starts-with test. The colon closes the address, so a longer
        // address with the same beginning does not match, while any port does.
        const std::string remote = up.value("remote", "");
        EXPECT_TRUE(remote.rfind(at("LAN_ADDRESS_" + other) + ":", 0) == 0 ||
                    remote.rfind("[" + at("LAN_ADDRESS6_" + other) + "]:", 0) == 0)
            << side << " linked to " << remote;
        EXPECT_EQ(up.value("dialer", ""), "AAAAAAAA");
        EXPECT_EQ(count(seen, "down"), 0) << side;
    }
    ASSERT_EQ(count(events.at("A"), "done"), 1);
    ASSERT_EQ(count(events.at("B"), "done"), 1);
    const std::int64_t chunk = MAX_SEALED_CHUNK;
    // "received_bytes" is compared with full-size sealed chunks, so a single short or missing
    // chunk makes the sum differ.
    EXPECT_EQ(events.at("A").back()["received_bytes"], 12 * chunk);
    EXPECT_EQ(events.at("B").back()["received_bytes"], 24 * chunk);
}

class LanCut : public LanTopology, public ::testing::WithParamInterface<const char*> {};

TEST_P(LanCut, IsNoticedWithinSecondsAndTheLinkComesBackOnceHealed) {
    const std::string mode = GetParam();
    auto a = peer("A", {"--stream"});
    auto b = peer("B", {"--stream"});
    read_events(*a, *b, 30, [](const auto& seen) { return count(seen, "up") > 0; });
    ASSERT_EQ(count(events_["A"], "up"), 1) << a->read_stderr();
    ASSERT_EQ(count(events_["B"], "up"), 1) << b->read_stderr();
    std::this_thread::sleep_for(500ms);  // data moving both ways

    // Taken before the script runs, so the time the script needs counts as part of the delay
    // measured below.
    const double cut_at = monotonic();
    ASSERT_EQ(std::system(
                  (std::string(VELORIN_LAN_TOPOLOGY) + " cut " + dir_->path().string() + " " + mode)
                      .c_str()),
              0);
    read_events(*a, *b, 15, [](const auto& seen) { return count(seen, "down") > 0; });
    const double silence = 1.5;  // the peers' --quick silence timeout
    for (const char* side : {"A", "B"}) {
        ASSERT_EQ(count(events_[side], "down"), 1) << side << " never noticed the " << mode;
        const nlohmann::json& down = events_[side].back();
        const double noticed = down["t"].get<double>() - cut_at;
        std::cout << side << " noticed the " << mode << " cut after " << noticed
                  << " s: " << down["reason"].get<std::string>() << "\n";
        // The limit is 1.5 + 1.5 = 3 seconds: the silence timeout plus the same again for the
        // script and scheduling.
        EXPECT_LE(noticed, silence + 1.5) << side;
    }

    ASSERT_EQ(
        std::system((std::string(VELORIN_LAN_TOPOLOGY) + " heal " + dir_->path().string()).c_str()),
        0);
    // The first "up" from before the cut is still in events_, so only a second one proves a new
    // link.
    read_events(*a, *b, 20, [](const auto& seen) { return count(seen, "up") > 1; });
    const auto all = [&] {
        return nlohmann::json(events_["A"]).dump() + "\n" + nlohmann::json(events_["B"]).dump();
    };
    EXPECT_GE(count(events_["A"], "up"), 2) << "no link after the path healed: " << all();
    EXPECT_GE(count(events_["B"], "up"), 2) << "no link after the path healed: " << all();
    EXPECT_EQ(a->wait_for_exit(10s), 0) << a->read_stderr();
    EXPECT_EQ(b->wait_for_exit(10s), 0) << b->read_stderr();
}

INSTANTIATE_TEST_SUITE_P(Modes, LanCut, ::testing::Values("drop", "reject"));

// A file from A to B: direct across the bridge, the relay serving no chunk; with the direct
// path cut mid-transfer (dropped or rejected), the rest through the relay and, once the path is
// healed, direct again; the file arrives whole either way.
class LanSession : public LanTopology, public ::testing::WithParamInterface<const char*> {
  protected:
    // Copies relay_url_ into the arguments, so the test must set it before the first call. Both
    // sides pass the same code_.
    std::unique_ptr<ChildProcess> cli(const std::string& side, std::vector<std::string> extra) {
        std::vector<std::string> arguments = {"netns",
                                              "exec",
                                              at("LAN_NS_" + side),
                                              VELORIN_CLI_BINARY,
                                              "session",
                                              "--relay",
                                              relay_url_,
                                              "--json",
                                              "--timeout",
                                              "120",
                                              "--code",
                                              code_};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<ChildProcess>("/usr/sbin/ip", arguments);
    }
    // The routes a session logged, in order, one entry for each log event that names a path;
    // repeats are kept, so the caller's comparison also catches an extra switch.
    static std::vector<std::string> paths(const std::vector<nlohmann::json>& events) {
        std::vector<std::string> named;
        for (const auto& event : events) {
            if (event.value("type", "") == "log" && event.contains("path"))
                named.push_back(event.value("path", ""));
        }
        return named;
    }

    std::string code_ = testing::new_pairing_code();
    std::string relay_url_;
};

TEST_P(LanSession, AFileGoesDirectAndAcrossACutThroughTheRelay) {
    const std::string mode = GetParam();
    const std::string port = "38471";
    ChildProcess relay("/usr/sbin/ip",
                       {"netns", "exec", at("LAN_NS_RELAY"), VELORIN_RELAY_BINARY, "--host",
                        at("LAN_RELAY_ADDRESS"), "--port", port, "--open"});
    // The relay's first output line is the sign that it runs; the clients start only after it.
    ASSERT_TRUE(relay.read_line(20s)) << relay.read_stderr();
    relay_url_ = "http://" + at("LAN_RELAY_ADDRESS") + ":" + port;
    testing::TempDir files;
    const auto source = files.path() / "lan.bin";
    // The 11 extra bytes keep the size off a whole number of MiB, so the end of the file is
    // covered too.
    testing::write_pattern_file(source, 192 * testing::MiB + 11);
    const auto inbox = files.path() / "in";
    auto receiver = cli("B", {"--receive-dir", inbox.string(), "--until-files", "1"});
    auto sender = cli("A", {"--send", source.string(), "--until-sent", "1"});

    std::vector<nlohmann::json> received;
    bool cut = false;
    bool healed = false;
    const double deadline = monotonic() + 150;
    while (monotonic() < deadline) {
        const auto line = receiver->read_line(100ms);
        if (!line)
            continue;
        received.push_back(nlohmann::json::parse(*line));
        const nlohmann::json& event = received.back();
        // Cuts once, at the first progress event of 32 MiB or more, which leaves up to 160 of the
        // 192 MiB to move over the other routes.
        if (mode != "none" && !cut && event.value("type", "") == "transfer" &&
            event.value("bytes_done", std::int64_t(0)) >= 32 * testing::MiB) {
            ASSERT_EQ(std::system((std::string(VELORIN_LAN_TOPOLOGY) + " cut " +
                                   dir_->path().string() + " " + mode)
                                      .c_str()),
                      0);
            cut = true;
        }
        // Healed once the relay took over, so that the next link takes over again.
        if (cut && !healed && event.value("path", "") == "relay") {
            ASSERT_EQ(
                std::system(
                    (std::string(VELORIN_LAN_TOPOLOGY) + " heal " + dir_->path().string()).c_str()),
                0);
            healed = true;
        }
        if (event.value("type", "") == "received")
            break;
    }
    // The topology is shared with the next test of the suite, so a cut must not outlast this one,
    // even when the relay path never appeared.
    if (cut && !healed)
        std::system((std::string(VELORIN_LAN_TOPOLOGY) + " heal " + dir_->path().string()).c_str());
    EXPECT_EQ(receiver->wait_for_exit(30s), 0) << receiver->read_stderr();
    const std::vector<nlohmann::json> sent = testing::events_until_exit(*sender);
    EXPECT_EQ(sender->wait_for_exit(30s), 0)
        << sender->read_stderr() << nlohmann::json(testing::events_of_type(sent, "error")).dump()
        << nlohmann::json(testing::events_of_type(sent, "log")).dump()
        << "\nreceiver: " << nlohmann::json(testing::events_of_type(received, "log")).dump();
    EXPECT_EQ(testing::file_sha256(inbox / "lan.bin"), testing::file_sha256(source));
    // The relay is stopped before its stderr is read, so the search below covers the requests of
    // the whole session.
    relay.signal(SIGTERM);
    relay.wait_for_exit(10s);
    const std::string requests = relay.read_stderr();
    const bool relay_chunks = requests.find("/chunks/") != std::string::npos;
    if (mode == "none") {
        EXPECT_EQ(paths(received), std::vector<std::string>{"direct"});
        EXPECT_EQ(paths(sent), std::vector<std::string>{"direct"});
        EXPECT_FALSE(relay_chunks);
    } else {
        // Compared as a whole: direct until the cut, relay while it lasts, direct after healing.
        // Both ends must log the same sequence.
        const std::vector<std::string> switched = {"direct", "relay", "direct"};
        EXPECT_EQ(paths(received), switched);
        EXPECT_EQ(paths(sent), switched);
        EXPECT_TRUE(relay_chunks);
    }
}

// "none" is the control case: no cut, hence a single "direct" entry and no chunk request at the
// relay.
INSTANTIATE_TEST_SUITE_P(Cuts, LanSession, ::testing::Values("none", "drop", "reject"));

}  // namespace
}  // namespace velorin
