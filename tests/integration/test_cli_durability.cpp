// SPDX-License-Identifier: Apache-2.0
// The order in which velorin-cli makes a received file durable, read from its system calls
// (strace): each chunk is synced to the disk before its copy is deleted from the relay, and the
// finished file, the folder that holds it and every folder a folder transfer made are synced
// before the file is reported received. A power cut at any moment then loses nothing that only
// this machine had.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/event_recorder.hpp"
#include "support/relay_fixture.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/transfer_pair.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::MiB;
namespace fs = std::filesystem;

const char* const STRACE = "/usr/bin/strace";

// One system call of the trace: its name, arguments and result, as strace wrote it (a call that
// another thread interrupted comes as an "unfinished" and a "resumed" half; the half with the
// result is where it ended).
struct Call {
    std::string name;
    std::string arguments;  // the text between the brackets; empty in a resumed half
    std::optional<long> result;
};

std::optional<Call> parse_line(const std::string& line) {
    static const std::regex whole(R"(^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+).*$)");
    static const std::regex started(R"(^\d+\s+(\w+)\((.*) <unfinished \.\.\.>$)");
    static const std::regex resumed(R"(^\d+\s+<\.\.\. (\w+) resumed>.*\)\s+=\s+(-?\d+).*$)");
    std::smatch match;
    if (std::regex_match(line, match, whole))
        return Call{match[1], match[2], std::stol(match[3])};
    if (std::regex_match(line, match, started))
        return Call{match[1], match[2], std::nullopt};
    if (std::regex_match(line, match, resumed))
        return Call{match[1], "", std::stol(match[2])};
    return std::nullopt;
}

long first_number(const std::string& arguments) {
    return std::stol(arguments);
}

// What the trace showed, checked as it is read.
class DurabilityCheck {
  public:
    DurabilityCheck(std::int64_t file_size, std::vector<std::string>& faults)
        : size_(file_size), faults_(faults) {}

    void take(const std::string& line) {
        const std::optional<Call> call = parse_line(line);
        if (!call)
            return;
        // Calls of one thread do not interleave, so a started half names its thread's next
        // resumed one.
        const std::string thread = line.substr(0, line.find(' '));
        Call whole = *call;
        if (!call->result) {
            started_[thread] = *call;
            return;
        }
        if (call->arguments.empty() && started_.count(thread) != 0) {
            whole.arguments = started_[thread].arguments;
            started_.erase(thread);
        }
        _ended(whole, line);
    }
    // A DELETE's request line is sent when its call starts; that is what must come after the
    // sync of its chunk.
    void started(const std::string& line) {
        const std::optional<Call> call = parse_line(line);
        if (call && (call->name == "sendto" || call->name == "write" || call->name == "sendmsg"))
            _sent(call->arguments);
    }

    std::size_t deletes() const { return deletes_; }
    std::size_t data_syncs() const { return data_syncs_; }
    std::size_t received() const { return received_; }

  private:
    void _ended(const Call& call, const std::string& line) {
        const long result = *call.result;
        if (call.name == "openat" && result >= 0) {
            if (call.arguments.find(".part\"") != std::string::npos &&
                call.arguments.find("O_CREAT") != std::string::npos) {
                partial_ = result;
                written_ = synced_ = 0;
                file_synced_ = false;
            } else if (call.arguments.find("O_DIRECTORY") != std::string::npos) {
                const std::string folder = _folder_path(call.arguments);
                folders_[result] = folder;
                folders_unsynced_.insert(folder);
            }
        } else if (call.name == "close" && result == 0) {
            const long fd = first_number(call.arguments);
            folders_.erase(fd);
            // Its number may come back for a socket or a pipe, whose writes are not the file's.
            if (partial_ && fd == *partial_)
                partial_.reset();
        } else if (call.name == "write" && result > 0 && partial_ &&
                   first_number(call.arguments) == *partial_) {
            written_ += result;
            file_synced_ = false;
        } else if ((call.name == "fdatasync" || call.name == "fsync") && result == 0) {
            const long fd = first_number(call.arguments);
            if (partial_ && fd == *partial_) {
                synced_ = written_;
                data_syncs_ += call.name == "fdatasync" ? 1 : 0;
                file_synced_ = file_synced_ || call.name == "fsync";
            }
            if (const auto folder = folders_.find(fd); folder != folders_.end())
                folders_unsynced_.erase(folder->second);
        } else if (call.name == "write" && first_number(call.arguments) == 1 &&
                   call.arguments.find(R"(\"type\": \"received\")") != std::string::npos) {
            ++received_;
            if (!file_synced_)
                faults_.push_back("received before the file was synced: " + line);
            for (const std::string& folder : folders_unsynced_)
                faults_.push_back("received before " + folder + " was synced: " + line);
            folders_unsynced_.clear();
        }
    }

    // "AT_FDCWD, \"/in\", ..." or "7, \"Album\", ...": the folder's path, from the one its
    // descriptor names.
    std::string _folder_path(const std::string& arguments) const {
        const std::size_t open = arguments.find('"');
        const std::string name =
            arguments.substr(open + 1, arguments.find('"', open + 1) - open - 1);
        if (arguments.rfind("AT_FDCWD", 0) == 0)
            return name;
        const auto parent = folders_.find(first_number(arguments));
        return (parent != folders_.end() ? parent->second : "?") + "/" + name;
    }

    void _sent(const std::string& arguments) {
        static const std::regex request(R"#("DELETE /v1/sessions/\w+/files/[\w-]+/chunks/(\d+) )#");
        std::smatch match;
        if (!std::regex_search(arguments, match, request))
            return;
        ++deletes_;
        const std::int64_t index = std::stoll(match[1]);
        const std::int64_t needed = std::min(size_, (index + 1) * MiB);
        if (synced_ < needed) {
            faults_.push_back("chunk " + std::to_string(index) + " deleted with " +
                              std::to_string(synced_) + " bytes synced");
        }
    }

    const std::int64_t size_;
    std::vector<std::string>& faults_;
    std::map<std::string, Call> started_;
    std::optional<long> partial_;
    std::int64_t written_ = 0;
    std::int64_t synced_ = 0;
    bool file_synced_ = false;
    std::map<long, std::string> folders_;     // open folder descriptors, by the path they name
    std::set<std::string> folders_unsynced_;  // opened since the last sync, or never synced
    std::size_t deletes_ = 0;
    std::size_t data_syncs_ = 0;
    std::size_t received_ = 0;
};

TEST(CliDurability, ChunksAreSyncedBeforeTheRelayLetsThemGoAndFilesBeforeTheyAreReported) {
    if (!fs::exists(STRACE))
        GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh installs it)";
    testing::TestRelay relay;
    testing::TempDir files;
    const fs::path inbox = files.path() / "in";
    const fs::path album = files.path() / "Album";
    fs::create_directories(inbox);
    fs::create_directories(album / "2024" / "June");
    const std::int64_t size = 20 * MiB + 5;
    testing::write_pattern_file(files.path() / "film.bin", size);
    testing::write_pattern_file(album / "2024" / "June" / "photo.jpg", 3 * MiB);

    const PairCode code = generate_pair_code();
    const fs::path trace = files.path() / "trace.txt";
    testing::ChildProcess cli(STRACE, {"-f",
                                       "-qq",
                                       "--seccomp-bpf",
                                       "-s",
                                       "96",
                                       "-o",
                                       trace.string(),
                                       "-e",
                                       "trace=openat,close,write,sendto,sendmsg,fdatasync,fsync",
                                       "-e",
                                       "signal=none",
                                       VELORIN_CLI_BINARY,
                                       "session",
                                       "--relay",
                                       relay.url(),
                                       "--code",
                                       code.display(),
                                       "--receive-dir",
                                       inbox.string(),
                                       "--json",
                                       "--until-files",
                                       "2",
                                       "--timeout",
                                       "60"});
    testing::EventRecorder events;
    std::shared_ptr<SecureSession> sender = SecureSession::create(
        relay.url(), code, "Alice", events.sink(), "", "", testing::fast_session_timings());
    sender->start();
    ASSERT_TRUE(events.wait_for("peer", {}, 20s));
    sender->send_file(files.path() / "film.bin");
    ASSERT_TRUE(events.wait_for_text("transfer", "Sent film.bin.", 60s));
    // The trace is read as one download at a time: the folder goes once the file is reported.
    for (std::optional<std::string> line;
         !line || line->find(R"("type": "received")") == std::string::npos;) {
        line = cli.read_line(60s);
        ASSERT_TRUE(line) << cli.read_stderr();
    }
    sender->send_folder(album);
    ASSERT_TRUE(events.wait_for(
        "folder", testing::EventRecorder::Predicate([](const testing::RecordedEvent& event) {
            return event.payload.value("state", "") == "sent";
        }),
        60s));
    ASSERT_EQ(cli.wait_for_exit(60s), 0) << cli.read_stderr();
    EXPECT_TRUE(testing::stop_and_release(sender));

    std::vector<std::string> faults;
    DurabilityCheck check(size, faults);
    std::ifstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        check.started(line);
        check.take(line);
    }
    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_EQ(check.received(), 2u);
    EXPECT_EQ(check.deletes(), 21u + 3u) << "every chunk of both files";
    // Synced in batches, not once a chunk.
    EXPECT_GE(check.data_syncs(), 1u);
    EXPECT_LT(check.data_syncs(), 21u);
    EXPECT_EQ(testing::file_sha256(inbox / "film.bin"),
              testing::file_sha256(files.path() / "film.bin"));
}

}  // namespace
}  // namespace velorin
