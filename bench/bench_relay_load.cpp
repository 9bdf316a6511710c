// SPDX-License-Identifier: Apache-2.0
// Load on a velorin-relay process on loopback: many sessions polling their mailboxes while pairs
// of real sessions move files through it, for a bounded time. Prints the request and failure
// counts, every transfer's check and the relay's memory over time. Exits 1 when any request
// failed or any received file did not match.
//
// Usage: bench_relay_load [--seconds 60] [--pollers 200] [--transfers 10] [--mib 64]
//                         [--relay PATH]   (default: ../relay/velorin-relay beside this program)
//                         [--relay-env NAME=VALUE]...   (extra environment of the relay alone,
//                                                        e.g. the C library's malloc tunables)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "velorin/crypto/crypto.hpp"
#include "velorin/net/http.hpp"
#include "velorin/net/relay_client.hpp"
#include "velorin/session/session.hpp"

// Starts the relay as a child process, then runs one thread for each polled mailbox and one for
// each pair of sessions until a shared deadline, while a sampler thread prints the relay's memory.
// Pollers share one PollerTotals; each pair has a PairTotals to itself. Inside a pair, Events
// turns the sessions' callbacks into a queue on which the pair's thread waits. main adds up the
// results after joining the threads but before the relay is stopped, because the last memory
// figures come from the live process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Settings {
    // Bounds when new work may start, not the length of the run: a transfer begun before the
    // deadline is still finished.
    int seconds = 60;
    int pollers = 200;
    int transfers = 10;
    int mib = 64;
    std::string relay;
    // Complete NAME=VALUE strings, handed on to the relay as they are.
    std::vector<std::string> relay_environment;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The relay program, started on a free loopback port; stopped with SIGTERM when this goes away.
class RelayProcess {
  public:
    // Returns once the relay has printed its first line, a JSON object with its URL, so url() is
    // usable from then on. Port 0 lets the system pick a free port, which is why the URL has to be
    // read back. The environment is taken by value because posix_spawn wants pointers to mutable
    // characters.
    RelayProcess(const std::string& binary, std::vector<std::string> extra_environment) {
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {binary, "--port", "0", "--quiet"};
        // Holds pointers into `args`, so `args` must not change or go away before the spawn.
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        // Only pointers are gathered: the child sees this program's variables followed by the
        // extra ones, and this program's own environment stays as it was.
        for (char** variable = environ; *variable != nullptr; ++variable)
            envp.push_back(*variable);
        for (auto& variable : extra_environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        const int failed =
            posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // posix_spawn returns the error number itself. The write end is closed in this process by
        // now, so the read below ends if the relay exits without printing.
        if (failed != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + binary);
        }
        std::string line;
        char c = 0;
        // Stops at the newline, at end of file or on an error. With nothing read, json::parse
        // throws and main reports a failed run.
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        url_ = json::parse(line).at("url").get<std::string>();
    }
    // Waits without a time limit after the signal, so the child is reaped and has released its
    // port when this returns. The threads that use the relay must be joined before.
    ~RelayProcess() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // A copy would signal and wait for the same process a second time.
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    const std::string& url() const { return url_; }
    // A "VmRSS"/"VmHWM" figure of /proc/PID/status in KiB, or -1.
    long status_kib(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string key;
        long value = -1;
        while (in >> key) {
            // A line such as "VmRSS:     2048 kB" is read word by word: the key matches field
            // "VmRSS" plus a colon, and the next number, 2048, is the result. For other keys the
            // rest of the line is skipped.
            if (key == field + ":") {
                in >> value;
                return value;
            }
            in.ignore(1 << 12, '\n');
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    std::string url_;
};

// Collects a session's events; a waiter wakes on each one.
class Events {
  public:
    // The returned function keeps a pointer to this object, so the object must outlive the session
    // that calls it. The lock is needed because the session's threads call it while the pair's
    // thread waits in take().
    velorin::EventSink sink() {
        return [this](const std::string& type, const json& payload) {
            std::lock_guard lock(mutex_);
            if (type == "log") {
                const auto text = payload.value("text", std::string());
                // Failures are recognised by the wording of the log line. A change to those texts
                // in the session code has to be made here too, or the failures go uncounted.
                if (text.rfind("Retrying", 0) == 0 || text.rfind("Could not", 0) == 0 ||
                    text.find("failed") != std::string::npos) {
                    failures_.push_back(text);
                } else if (text.rfind("Waiting for chunk", 0) == 0) {
                    // Counted apart from the failures: waiting for a chunk is no error while the
                    // sender is still uploading.
                    ++chunk_waits_;
                }
            } else if (type == "error") {
                failures_.push_back(payload.value("text", std::string()));
            }
            // Nothing takes log or transfer events, and queued they would pile up for the whole
            // run. They still wake the waiter, which has to notice a new failure.
            if (type != "log" && type != "transfer")
                queue_.push_back({type, payload});
            changed_.notify_all();
        };
    }
    // The first queued event of `type` (removed), waiting up to `limit`.
    std::optional<json> take(const std::string& type, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        std::optional<json> found;
        // The condition itself removes the event, under the lock. The queue is searched before the
        // failures, so an event that has already arrived is returned even after a failure;
        // otherwise a recorded failure ends the wait early and the result is empty, as on a
        // timeout. Events of other types keep their place.
        changed_.wait_for(lock, limit, [&] {
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (it->first == type) {
                    found = it->second;
                    queue_.erase(it);
                    return true;
                }
            }
            return !failures_.empty();
        });
        return found;
    }
    // Returns a copy, as a session's thread may append to the list once the lock is released.
    std::vector<std::string> failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    long chunk_waits() const {
        std::lock_guard lock(mutex_);
        return chunk_waits_;
    }

  private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::string, json>> queue_;
    std::vector<std::string> failures_;
    long chunk_waits_ = 0;
};

// Reads 1 MiB blocks and hashes only what gcount reports: a file of 2.5 MiB gives two full blocks
// and one of half the size. The short read also sets the stream's fail state, which ends the loop.
// A file that cannot be opened gives the digest of no data, not an error.
std::string file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    velorin::Sha256 digest;
    std::vector<std::uint8_t> block(1 << 20);
    while (in) {
        in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
        digest.update(velorin::ByteView(block.data(), static_cast<std::size_t>(in.gcount())));
    }
    return digest.hex_digest();
}

// The same seed gives the same content on every run. A block is 131072 words of 8 bytes, which is
// 1 MiB, and is filled anew for each MiB so that the file does not repeat. A failed write leaves
// the stream failed, so the one test at the end covers the earlier blocks.
void write_random_file(const fs::path& path, int mib, unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < mib; ++i) {
        for (auto& word : block)
            word = random();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
    }
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// Stops a session and waits (bounded) until its detached threads have let it go.
void stop_and_release(std::shared_ptr<velorin::SecureSession>& session) {
    session->stop();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // A count of 1 means that only the caller's pointer is left, so reset() destroys the session
    // here. run_pair depends on this, because the session's sink points at its local Events. After
    // 10 s the wait is given up.
    while (session.use_count() > 1 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    session.reset();
}

// Shared by all pollers. The counters are atomic, so the sampler can read `requests` during the
// run without the lock; the mutex guards only first_error. `requests` counts calls that returned,
// and those that threw go to `failures` instead.
struct PollerTotals {
    std::atomic<long> requests{0};
    std::atomic<long> failures{0};
    std::atomic<long> wrong_answers{0};
    std::mutex mutex;
    std::string first_error;
};

// `number` in `width` base32 digits, as session and client IDs are written.
std::string base32(int number, int width) {
    static constexpr char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string text(static_cast<std::size_t>(width), 'A');
    // Fills from the right and leaves the remaining places at 'A', the digit zero: 100 in 4 digits
    // is 3 * 32 + 4, so "AADE". Higher digits that do not fit are dropped, so 4 digits keep
    // 1048576 numbers apart.
    for (int i = width - 1; i >= 0 && number > 0; --i, number /= 32)
        text[static_cast<std::size_t>(i)] = DIGITS[number % 32];
    return text;
}

// One session's mailbox: one message posted, then polled every 0.8 s until the deadline.
void run_poller(const std::string& url, int number, Clock::time_point deadline,
                PollerTotals& totals) {
    const velorin::RelayClient client(url);
    // The poller's number is part of each ID, so no two pollers share a mailbox and each knows
    // exactly what it should find there.
    const std::string session_id = "LOADSE" + base32(number, 4);
    const std::string own = "POLL" + base32(number, 4);
    const std::string peer = "PEER" + base32(number, 4);
    // Every failure is counted, but only the first text is kept for the report.
    const auto fail = [&](const std::string& text) {
        ++totals.failures;
        std::lock_guard lock(totals.mutex);
        if (totals.first_error.empty())
            totals.first_error = text;
    };
    try {
        // Posted under the peer's ID, while the polls below use the poller's own.
        client.post_message(session_id, {{"type", "hello"}, {"sender", peer}});
        ++totals.requests;
    } catch (const std::exception& error) {
        fail(error.what());
    }
    // Spread the polls over the period, as independent clients would be.
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * number % 800));
    while (Clock::now() < deadline) {
        try {
            // Asks from 0 every time, so the one message posted above is expected in each answer.
            // None or several makes a wrong answer, which also counts as a request.
            const json messages = client.get_messages(session_id, 0, own);
            ++totals.requests;
            if (!messages.is_array() || messages.size() != 1)
                ++totals.wrong_answers;
        } catch (const std::exception& error) {
            fail(error.what());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
}

// Written by a single run_pair thread and read by main after the join, so it needs no lock.
struct PairTotals {
    int transfers = 0;
    int matched = 0;
    std::vector<std::string> problems;
};

// Two sessions paired through the relay; the sender sends `file` again and again until the
// deadline, the receiver downloads every offer and each received file is checked and removed.
void run_pair(const std::string& url, int number, bool legacy, const fs::path& file,
              const std::string& sha256, const fs::path& inbox, Clock::time_point deadline,
              PairTotals& totals) {
    // Declared before the sessions, so that both collectors are destroyed after the local session
    // pointers whose sinks refer to them.
    Events sender_events;
    Events receiver_events;
    const velorin::PairCode code = velorin::generate_pair_code();
    velorin::SessionTimings receiver_timings;
    // The only difference between the two kinds of pair: a legacy receiver does not announce its
    // capabilities.
    receiver_timings.announce_capabilities = !legacy;
    auto sender = velorin::SecureSession::create(url, code, "Sender " + std::to_string(number),
                                                 sender_events.sink());
    auto receiver =
        velorin::SecureSession::create(url, code, "Receiver " + std::to_string(number),
                                       receiver_events.sink(), "", "", receiver_timings);
    try {
        sender->start();
        receiver->start();
        if (!sender_events.take("peer", std::chrono::seconds(30)) ||
            !receiver_events.take("peer", std::chrono::seconds(30))) {
            throw std::runtime_error("the sessions did not pair");
        }
        // The deadline is looked at only between transfers. A transfer in progress is bounded by
        // the waits below, 120 s for the offer and 300 s for the file.
        while (Clock::now() < deadline && totals.transfers < 1000) {
            sender->send_file(file);
            const auto offer = receiver_events.take("file_offer", std::chrono::seconds(120));
            // Empty after the time limit, or at once when the receiver has recorded a failure.
            if (!offer)
                throw std::runtime_error("no offer arrived");
            receiver->download_offer(offer->at("offer"), inbox);
            const auto received = receiver_events.take("received", std::chrono::seconds(300));
            if (!received)
                throw std::runtime_error("the download did not finish");
            ++totals.transfers;
            const fs::path path = received->at("path").get<std::string>();
            if (file_sha256(path) == sha256)
                ++totals.matched;
            else
                totals.problems.push_back("SHA-256 mismatch in " + path.string());
            // Removed after each check, so the inbox does not grow with the number of transfers.
            fs::remove(path);
        }
    } catch (const std::exception& error) {
        // Ends this pair alone. Its failures are still collected and its sessions stopped below.
        totals.problems.push_back(error.what());
    }
    // Adds what the sessions logged even when every file arrived, so a retry that later succeeded
    // still counts as a problem.
    for (const auto* events : {&sender_events, &receiver_events}) {
        for (const auto& text : events->failures())
            totals.problems.push_back(text);
    }
    stop_and_release(sender);
    stop_and_release(receiver);
}

Settings parse(int argc, char** argv) {
    Settings settings;
    // Goes up two levels from the running program: /build/bench/bench_relay_load gives
    // /build/relay/velorin-relay.
    settings.relay =
        (fs::canonical("/proc/self/exe").parent_path().parent_path() / "relay" / "velorin-relay")
            .string();
    // Takes the arguments in pairs; a last flag without a value is not reached here. std::stoi
    // throws on text that is not a number, which main answers with the usage line.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--seconds")
            settings.seconds = std::stoi(value);
        else if (flag == "--pollers")
            settings.pollers = std::stoi(value);
        else if (flag == "--transfers")
            settings.transfers = std::stoi(value);
        else if (flag == "--mib")
            settings.mib = std::stoi(value);
        else if (flag == "--relay")
            settings.relay = value;
        else if (flag == "--relay-env")
            settings.relay_environment.push_back(value);
        else
            throw std::invalid_argument("unknown option " + flag);
    }
    // argc includes the program's name, so complete pairs make it odd: two options with values
    // give 5, and an even 4 means that one value is missing.
    if (argc % 2 == 0)
        throw std::invalid_argument("every option takes a value");
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    try {
        settings = parse(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\nusage: bench_relay_load [--seconds N] [--pollers N] "
                  << "[--transfers N] [--mib N] [--relay PATH] [--relay-env NAME=VALUE]...\n";
        return 2;
    }
    // Each session stands in for a client process, which would have a pool of its own.
    velorin::http_set_connections_per_server(static_cast<std::size_t>(settings.pollers) +
                                             2 * static_cast<std::size_t>(settings.transfers) *
                                                 velorin::HTTP_CONNECTIONS_PER_SERVER);
    // The process ID in the name keeps runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("velorin-load-" + std::to_string(::getpid()));
    int exit_code = 0;
    try {
        fs::create_directories(dir);
        const fs::path file = dir / "load.bin";
        write_random_file(file, settings.mib, 7);
        // Read back from the disk once, then used by all pairs as the digest to compare with.
        const std::string sha256 = file_sha256(file);
        RelayProcess relay(settings.relay, settings.relay_environment);
        std::printf(
            "relay %s; %d polling sessions, %d pairs moving %d MiB files "
            "(odd pairs legacy), %d s\n",
            relay.url().c_str(), settings.pollers, settings.transfers, settings.mib,
            settings.seconds);
        std::fflush(stdout);

        const auto start = Clock::now();
        const auto deadline = start + std::chrono::seconds(settings.seconds);
        PollerTotals poll_totals;
        // Given its full size before any thread starts, because the threads hold references to its
        // elements and growth would move them.
        std::vector<PairTotals> pair_totals(static_cast<std::size_t>(settings.transfers));
        std::vector<std::thread> threads;
        for (int i = 0; i < settings.pollers; ++i)
            threads.emplace_back(run_poller, relay.url(), i, deadline, std::ref(poll_totals));
        for (int i = 0; i < settings.transfers; ++i) {
            const fs::path inbox = dir / ("in-" + std::to_string(i));
            threads.emplace_back(run_pair, relay.url(), i, i % 2 == 1, file, sha256, inbox,
                                 deadline, std::ref(pair_totals[static_cast<std::size_t>(i)]));
        }

        std::atomic<bool> done{false};
        // A plain long is enough: only the sampler writes it, and main reads it after joining the
        // sampler.
        long peak_sampled = 0;
        std::thread sampler([&] {
            while (!done) {
                const long rss = relay.status_kib("VmRSS");
                peak_sampled = std::max(peak_sampled, rss);
                std::printf("  t=%5.1f s  relay RSS %7.1f MiB  poll requests %ld\n",
                            seconds_since(start), static_cast<double>(rss) / 1024,
                            poll_totals.requests.load());
                std::fflush(stdout);
                // Makes 5 s between samples in steps of 100 ms, so the thread ends soon after
                // `done` is set.
                for (int i = 0; i < 50 && !done; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        // The workers are joined before `done` is set, so sampling covers the whole run. The
        // elapsed time is taken between the two and leaves out the sampler's last step.
        for (auto& thread : threads)
            thread.join();
        const double elapsed = seconds_since(start);
        done = true;
        sampler.join();

        int transfers = 0;
        int matched = 0;
        std::vector<std::string> problems;
        for (std::size_t i = 0; i < pair_totals.size(); ++i) {
            const PairTotals& pair = pair_totals[i];
            std::printf("  pair %2zu (%s): %d transfers, %d SHA-256 matches\n", i,
                        i % 2 == 1 ? "legacy" : "streaming", pair.transfers, pair.matched);
            transfers += pair.transfers;
            matched += pair.matched;
            for (const auto& problem : pair.problems)
                problems.push_back("pair " + std::to_string(i) + ": " + problem);
        }
        // Converts MiB to decimal megabytes: 10 transfers of 64 MiB are about 671.1 MB.
        const double moved_mb = static_cast<double>(transfers) * settings.mib * 1048576 / 1e6;
        std::printf("run: %.1f s\n", elapsed);
        std::printf(
            "polls: %ld requests (%.0f/s), %ld failed, %ld wrong answers%s%s\n",
            poll_totals.requests.load(), poll_totals.requests.load() / elapsed,
            poll_totals.failures.load(), poll_totals.wrong_answers.load(),
            poll_totals.first_error.empty() ? "" : "; first: ", poll_totals.first_error.c_str());
        std::printf("transfers: %d of %d MiB, %d SHA-256 matches, %.1f MB/s together\n", transfers,
                    settings.mib, matched, moved_mb / elapsed);
        std::printf("failed requests or transfer errors in the sessions: %zu\n", problems.size());
        // Prints the first 20 only; the line above gives the full number.
        for (std::size_t i = 0; i < problems.size() && i < 20; ++i)
            std::printf("  %s\n", problems[i].c_str());
        // Needs the relay still running. VmHWM is the kernel's own peak and includes rises that
        // fall between two samples.
        std::printf(
            "relay memory: peak RSS (VmHWM) %.1f MiB, largest sample %.1f MiB, "
            "at the end %.1f MiB\n",
            static_cast<double>(relay.status_kib("VmHWM")) / 1024,
            static_cast<double>(peak_sampled) / 1024,
            static_cast<double>(relay.status_kib("VmRSS")) / 1024);
        // At least one transfer is required, or a run that moved nothing would pass with 0 matches
        // out of 0.
        const bool clean = poll_totals.failures == 0 && poll_totals.wrong_answers == 0 &&
                           problems.empty() && transfers > 0 && matched == transfers;
        std::printf("result: %s\n", clean ? "no failed request, every file matched" : "FAILED");
        exit_code = clean ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "load run failed: " << error.what() << "\n";
        exit_code = 1;
    }
    // The relay was stopped when the try block ended. The error_code form does not throw when the
    // folder cannot be removed, so the exit code stands.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return exit_code;
}
