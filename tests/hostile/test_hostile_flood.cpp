// SPDX-License-Identifier: Apache-2.0
// A peer that offers over a thousand files at once to velorin-cli, which takes every offer: a few
// downloads run, the rest wait their turn ("Queued"), the ones beyond the queue's bound are
// declined, and threads, descriptors and partial files stay bounded. Under a small process limit
// a download that cannot get a thread fails alone; the program goes on.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/relay_fixture.hpp"
#include "support/scripted_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/transfer_pair.hpp"
#include "velorin/common/lenient_json.hpp"
#include "velorin/files/safe_filename.hpp"
#include "velorin/session/session_timings.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::MiB;
namespace fs = std::filesystem;

// A figure of /proc/PID/status ("Threads", "VmHWM" in KiB), -1 when the process is gone.
long status_of(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0)
            return std::atol(line.c_str() + name.size() + 1);
    }
    return -1;
}

long open_descriptors(pid_t pid) {
    long count = 0;
    DIR* fds = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (fds == nullptr)
        return -1;
    while (const dirent* entry = ::readdir(fds))
        count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(fds);
    return count;
}

// velorin-cli taking every offer of a scripted peer through an in-process relay.
class OfferFlood : public ::testing::Test {
  protected:
    testing::TestRelay relay_;
    testing::TempDir folder_;
    PairCode code_ = generate_pair_code();
    std::unique_ptr<ChildProcess> cli_;
    std::vector<nlohmann::json> events_;

    // `wrapper` runs before the program (a change of user, a resource limit).
    void start_cli(const std::vector<std::string>& wrapper = {}) {
        std::vector<std::string> arguments = wrapper;
        for (const std::string& argument : std::vector<std::string>{
                 VELORIN_CLI_BINARY, "session", "--relay", relay_.url(), "--code", code_.display(),
                 "--receive-dir", folder_.path().string(), "--json", "--timeout", "120"})
            arguments.push_back(argument);
        const std::string binary = arguments.front();
        arguments.erase(arguments.begin());
        cli_ = std::make_unique<ChildProcess>(binary, arguments);
    }

    // Reads the program's events until `done` holds for them or `limit` passes.
    bool read_until(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            std::optional<std::string> line = cli_->read_line(left);
            if (!line)
                return false;
            events_.push_back(nlohmann::json::parse(*line));
        }
        return true;
    }
    std::size_t count(const std::string& type, const std::string& text_start) const {
        std::size_t n = 0;
        for (const nlohmann::json& event : events_)
            n += event.value("type", "") == type &&
                 member_text(event, "text").rfind(text_start, 0) == 0;
        return n;
    }

    // Streaming offers of 2 MiB files whose first chunk is on the relay for the first
    // `with_first_chunk` of them; none gets its second, so every download that starts waits.
    void offer(testing::ScriptedPeer& peer, int offers, int with_first_chunk) {
        for (int i = 0; i < offers; ++i) {
            const std::string file_id = new_file_id();
            const Bytes salt = new_file_salt();
            if (i < with_first_chunk) {
                const SecureBytes key = derive_file_key(peer.keys().master_key, file_id, salt);
                peer.relay.upload_chunk(code_.session_id, file_id, 0,
                                        encrypt_chunk(key, code_.session_id, file_id, 0, 2,
                                                      Bytes(static_cast<std::size_t>(MiB), 7)));
            }
            peer.post_secure("file_offer", {{"file_id", file_id},
                                            {"filename", "f" + std::to_string(i) + ".bin"},
                                            {"size", 2 * MiB},
                                            {"chunks", 2},
                                            {"chunk_size", MiB},
                                            {"salt", b64e(salt)},
                                            {"sha256", std::string(64, '0')},
                                            {"streaming", true},
                                            {"sent_at", 1.0}});
        }
    }

    testing::ScriptedPeer& paired_peer() {
        peer_.emplace(relay_.url(), code_);
        peer_->pair_from_mailbox(10s);
        peer_->post_hello();
        return *peer_;
    }
    std::optional<testing::ScriptedPeer> peer_;
};

TEST_F(OfferFlood, AThousandOffersQueueAndTheRestAreDeclined) {
    start_cli();
    testing::ScriptedPeer& peer = paired_peer();
    ASSERT_TRUE(read_until([&] { return count("ready", "") == 1; }, 20s));
    const int offers = static_cast<int>(MAX_QUEUED_DOWNLOADS + MAX_RUNNING_DOWNLOADS) + 10;
    offer(peer, offers, 50);
    ASSERT_TRUE(read_until(
        [&] {
            return count("transfer", "Queued ") == MAX_QUEUED_DOWNLOADS &&
                   count("error", "File download failed: Too many files are waiting") == 10;
        },
        60s))
        << count("transfer", "Queued ") << " queued";
    // The running downloads have their first chunk and wait for the second.
    ASSERT_TRUE(
        read_until([&] { return count("transfer", "Downloaded ") == MAX_RUNNING_DOWNLOADS; }, 20s));

    const pid_t pid = cli_->pid();
    const long threads = status_of(pid, "Threads");
    const long descriptors = open_descriptors(pid);
    const long peak_kib = status_of(pid, "VmHWM");
    std::printf("velorin-cli with %d offers: %ld threads, %ld descriptors, peak RSS %.1f MiB\n",
                offers, threads, descriptors, peak_kib / 1024.0);
    // The downloads under way, each with its fetches ahead and its deletes and
    // acknowledgements, the poll thread and the program's own: a few dozen threads, each relay
    // connection a few descriptors.
    EXPECT_LE(threads, 48);
    EXPECT_LE(descriptors, 128);
    EXPECT_EQ(count("log", "More files were offered than 1000 downloads can wait for"), 1u);
    std::size_t partial_files = 0;
    for (const std::string& name : testing::folder_entries(folder_.path()))
        partial_files += name.ends_with(".part") ? 1 : 0;
    EXPECT_EQ(partial_files, MAX_RUNNING_DOWNLOADS) << "none made at an offer";
    EXPECT_EQ(count("error", ""), 10u);
}

// The program runs as a user of its own with room for a few threads: downloads that cannot get
// one fail with a clear error, nothing ends the program, and it still takes the peer's chat.
TEST_F(OfferFlood, UnderAProcessLimitADownloadWithoutAThreadFailsAlone) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the program as a user whose process limit counts "
                        "(root's is never enforced)";
    ::chmod(folder_.path().c_str(), 0777);
    start_cli({"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups",
               "/usr/bin/prlimit", "--nproc=8", "--"});
    testing::ScriptedPeer& peer = paired_peer();
    ASSERT_TRUE(read_until([&] { return count("ready", "") == 1; }, 20s)) << cli_->read_stderr();
    offer(peer, 300, 300);
    const std::string no_thread = "File download failed: Could not start a thread for it: ";
    ASSERT_TRUE(read_until([&] { return count("error", no_thread) > 0; }, 60s));
    peer.post_secure("chat", {{"id", new_file_id()}, {"text", "still there?"}});
    ASSERT_TRUE(read_until([&] { return count("chat", "") == 1; }, 30s));
    EXPECT_GT(status_of(cli_->pid(), "Threads"), 0) << "the program is still running";
    for (const nlohmann::json& event : events_) {
        if (event.value("type", "") == "error" && event.contains("id")) {
            EXPECT_EQ(member_text(event, "text").rfind("File download failed: ", 0), 0u) << event;
        }
    }
}

}  // namespace
}  // namespace velorin
