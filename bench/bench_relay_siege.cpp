// SPDX-License-Identifier: Apache-2.0
// A siege of the velorin-relay program on loopback, bounded in time. The relay runs with default
// flags but an open-file limit below what the attack opens, so that descriptors run out before
// --max-connections would. Against it, all at once:
//   - thousands of idle connections that reconnect when closed, and slow-header connections
//     trickling a byte a second;
//   - uploads of chunks and messages that declare their length and trickle the body at 17 KiB/s,
//     just above --min-transfer-rate, reconnecting when shed;
//   - a crowd of polls held on one session by the sender that posts there 12 times a second
//     (none of its posts may wake them);
//   - pollers that leave out a sender whose 9,999 messages fill their mailbox, polling without
//     pause;
// and beside them the real clients: pollers every 0.8 s, chunk upload/download pairs and a real
// pair of sessions moving files. Prints the real requests that failed, the real polls' latency,
// the relay's memory at rest (after a warm-up with the real clients alone), during the siege and
// a minute after it, and whether every chunk and file arrived intact.
//
// Usage: bench_relay_siege [seconds=60] [idle=10000] [slow=1000] [pollers=200] [pairs=8]
//                          [trickle=2000] [herd=4000] [scanners=8] [open_files=12000]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "velorin/common/errors.hpp"
#include "velorin/crypto/crypto.hpp"
#include "velorin/net/http.hpp"
#include "velorin/net/relay_client.hpp"
#include "velorin/session/session.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t CHUNK_BYTES = 1'048'604;
constexpr int CHUNKS_IN_FLIGHT = 4;
constexpr auto WARM_UP = 10s;
constexpr auto AFTERWARDS = 60s;
const std::string FLOODER = "FLOODERX";
const std::string HERD_SESSION = "HERDHERDHE";
const std::string SCAN_SESSION = "SCANSCANSC";

std::atomic<bool> attacking{false};
std::atomic<bool> serving{true};

void allow_many_descriptors() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        // Raises the soft limit to the hard one, which needs no privilege. The default run holds
        // 11,000 crowd sockets in this process, far above a common soft limit of 1024. If the hard
        // limit is too low, the surplus connections fail and are tried again by Crowd::run.
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// The relay program as a child on a free loopback port, with an open-file limit of its own; its
// stdout's first line names its URL.
struct RelayProcess {
    pid_t pid = -1;
    std::string url;
    int port = 0;

    explicit RelayProcess(rlim_t open_files) {
        int out[2];
        if (pipe(out) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        pid = fork();
        if (pid == 0) {
            const rlimit files{open_files, open_files};
            setrlimit(RLIMIT_NOFILE, &files);
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            execl(VELORIN_RELAY_BINARY, VELORIN_RELAY_BINARY, "--port", "0", "--quiet",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(out[0]);
        url = nlohmann::json::parse(line)["url"].get<std::string>();
        port = std::stoi(url.substr(url.rfind(':') + 1));
    }
    ~RelayProcess() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }

    // Resident and peak resident kilobytes.
    std::pair<long, long> memory_kib() const {
        std::ifstream file("/proc/" + std::to_string(pid) + "/status");
        std::string name;
        long rss = 0;
        long peak = 0;
        // Goes through the file word by word, so the order of the two fields does not matter. A
        // field that is not found stays 0.
        while (file >> name) {
            if (name == "VmRSS:") {
                file >> rss;
            } else if (name == "VmHWM:") {
                file >> peak;
            }
        }
        return {rss, peak};
    }
};

// Returns a connected socket that the caller must close, or -1; a socket whose connect failed is
// closed here.
int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd >= 0) {
        close(fd);
    }
    return -1;
}

std::string session_id(std::uint64_t number) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string id(10, 'A');
    for (int i = 9; i >= 0 && number > 0; --i, number /= 32) {
        id[static_cast<std::size_t>(i)] = alphabet[number % 32];
    }
    return id;
}

// `count` connections, each opened with what `opening` gives and then fed `step` bytes at a
// time every `every` (none when `step` is 0); one the relay closes is opened again. With
// `ask_again`, a connection that got an answer sends its opening once more. Counts the
// reopenings and the answers.
struct Crowd {
    std::atomic<long> reopened{0};
    std::atomic<long> answered{0};
    std::atomic<long> open{0};

    using Opening = std::function<std::string(long number)>;
    void run(int port, int count, const Opening& opening, std::size_t step,
             std::chrono::milliseconds every, bool ask_again = false) {
        std::vector<int> fds;
        long opened = 0;
        const auto open_one = [&] {
            const int fd = connect_to(port);
            const std::string first = opening(opened++);
            if (fd >= 0 && !first.empty()) {
                send(fd, first.data(), first.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            return fd;
        };
        for (int i = 0; i < count && attacking; ++i) {
            fds.push_back(open_one());
        }
        const std::string bytes(std::max<std::size_t>(step, 1), 'a');
        auto next_step = Clock::now();
        while (attacking) {
            std::vector<pollfd> waiting;
            for (int fd : fds) {
                waiting.push_back({fd, POLLIN, 0});
            }
            poll(waiting.data(), waiting.size(), 50);
            const bool feed = step > 0 && Clock::now() >= next_step;
            long live = 0;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                char sink[4096];
                bool dead = fds[i] < 0;
                if (!dead && (waiting[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    dead = recv(fds[i], sink, sizeof sink, MSG_DONTWAIT) <= 0;
                    if (!dead && ask_again) {
                        const std::string again = opening(opened++);
                        send(fds[i], again.data(), again.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                        ++answered;
                    }
                }
                if (!dead && feed) {
                    dead = send(fds[i], bytes.data(), step, MSG_NOSIGNAL | MSG_DONTWAIT) <= 0;
                }
                if (dead) {
                    if (fds[i] >= 0) {
                        close(fds[i]);
                    }
                    fds[i] = open_one();
                    ++reopened;
                }
                live += fds[i] >= 0;
            }
            open = live;
            if (feed) {
                next_step += every;
            }
        }
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

struct Results {
    std::mutex mutex;
    std::vector<double> poll_ms;
    long poll_failures = 0;
    long chunk_failures = 0;
    long chunks_moved = 0;
    long chunks_damaged = 0;
    long files_moved = 0;
    long file_failures = 0;
    std::atomic<long> scan_polls{0};
    std::atomic<long> scan_failures{0};
    std::atomic<long> herd_answers{0};
    std::string first_failure;

    // Takes the mutex itself, so the caller must not hold it. `counter` has to be a member of this
    // same object for the lock to protect it.
    void failed(long& counter, const std::string& what) {
        std::lock_guard lock(mutex);
        ++counter;
        if (first_failure.empty()) {
            first_failure = what;
        }
    }
};

void poller(const std::string& url, int number, Results& results) {
    const velorin::RelayClient client(url);
    const std::string session = session_id(1'000'000 + static_cast<std::uint64_t>(number));
    auto next = Clock::now();
    while (serving) {
        const auto start = Clock::now();
        try {
            client.get_messages(session, 0, "AAAAAAAA");
            const std::chrono::duration<double, std::milli> took = Clock::now() - start;
            std::lock_guard lock(results.mutex);
            if (attacking) {
                results.poll_ms.push_back(took.count());
            }
        } catch (const std::exception& error) {
            results.failed(results.poll_failures, error.what());
        }
        next += 800ms;
        std::this_thread::sleep_until(next);
    }
    velorin::http_close_idle_connections();
}

velorin::Bytes chunk_bytes(int pair, int index) {
    // The content depends on pair and index alone, so the receiver can rebuild what the sender
    // uploaded without sharing memory. Pair 1, chunk 2 has seed 1,000,005; two pairs would share a
    // seed only after 1,000,003 chunks.
    std::mt19937 generator(static_cast<unsigned>(pair * 1'000'003 + index));
    velorin::Bytes bytes(CHUNK_BYTES);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(generator());
    }
    return bytes;
}

// One sender and one receiver moving chunks through the relay, a few in flight at a time.
void chunk_pair(const std::string& url, int pair, Results& results) {
    const std::string session = session_id(2'000'000 + static_cast<std::uint64_t>(pair));
    const std::string file_id = "SiegeFileSiegeFileSieg";
    std::atomic<int> uploaded{0};
    std::atomic<int> downloaded{0};
    std::thread sender([&] {
        const velorin::RelayClient client(url);
        for (int index = 0; serving;) {
            if (index - downloaded.load() >= CHUNKS_IN_FLIGHT) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            try {
                client.upload_chunk(session, file_id, static_cast<std::uint32_t>(index),
                                    chunk_bytes(pair, index));
                uploaded = ++index;
            } catch (const std::exception& error) {
                results.failed(results.chunk_failures, error.what());
                std::this_thread::sleep_for(100ms);
            }
        }
        velorin::http_close_idle_connections();
    });
    const velorin::RelayClient client(url);
    for (int index = 0; serving;) {
        if (index >= uploaded.load()) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        try {
            const auto bytes =
                client.download_chunk(session, file_id, static_cast<std::uint32_t>(index), true);
            client.delete_chunk(session, file_id, static_cast<std::uint32_t>(index));
            std::lock_guard lock(results.mutex);
            ++results.chunks_moved;
            results.chunks_damaged += bytes != chunk_bytes(pair, index);
            downloaded = ++index;
        } catch (const std::exception& error) {
            results.failed(results.chunk_failures, error.what());
            std::this_thread::sleep_for(100ms);
        }
    }
    sender.join();
    velorin::http_close_idle_connections();
}

// Events of a session, for waiting on them.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, nlohmann::json>> seen;

    velorin::EventSink sink() {
        return [this](const std::string& type, nlohmann::json payload) {
            std::lock_guard lock(mutex);
            seen.emplace_back(type, std::move(payload));
            changed.notify_all();
        };
    }
    std::optional<nlohmann::json> wait_for(const std::string& type, std::size_t after,
                                           std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        std::optional<nlohmann::json> found;
        changed.wait_for(lock, limit, [&] {
            for (std::size_t i = after; i < seen.size(); ++i) {
                if (seen[i].first == type) {
                    found = seen[i].second;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
};

// A real pair of sessions moving a 16 MiB file again and again.
void session_pair(const std::string& url, const fs::path& folder, Results& results) {
    fs::create_directories(folder / "in");
    const fs::path source = folder / "siege.bin";
    {
        std::ofstream out(source, std::ios::binary);
        std::mt19937 generator(17);
        std::string block(1024 * 1024, '\0');
        for (int i = 0; i < 16; ++i) {
            for (char& c : block) {
                c = static_cast<char>(generator());
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    Events sender_events;
    Events receiver_events;
    const velorin::PairCode code = velorin::generate_pair_code();
    auto sender = velorin::SecureSession::create(url, code, "Alice", sender_events.sink());
    auto receiver = velorin::SecureSession::create(url, code, "Bob", receiver_events.sink());
    try {
        sender->start();
        receiver->start();
        if (!sender_events.wait_for("peer", 0, 60s) || !receiver_events.wait_for("peer", 0, 60s)) {
            throw std::runtime_error("the session pair did not meet");
        }
        while (serving) {
            const std::size_t before = receiver_events.count();
            sender->send_file(source);
            const auto offer = receiver_events.wait_for("file_offer", before, 60s);
            if (!offer) {
                throw std::runtime_error("no file offer arrived");
            }
            const fs::path inbox = folder / "in" / std::to_string(results.files_moved);
            fs::create_directories(inbox);
            receiver->download_offer(offer->at("offer"), inbox);
            if (!receiver_events.wait_for("received", before, 120s)) {
                throw std::runtime_error("the file did not arrive");
            }
            std::lock_guard lock(results.mutex);
            ++results.files_moved;
            fs::remove_all(inbox);
        }
    } catch (const std::exception& error) {
        results.failed(results.file_failures, error.what());
    }
    sender->stop();
    receiver->stop();
    std::this_thread::sleep_for(2s);  // their threads let go of the sessions
}

// A request that declares a body and sends none of it yet.
std::string trickle_opening(long number) {
    const std::string session = session_id(3'000'000 + static_cast<std::uint64_t>(number % 5000));
    if (number % 2 == 0) {
        return "POST /v1/sessions/" + session +
               "/files/TrickleTrickleTrickle_/chunks/0 HTTP/1.1\r\nHost: relay\r\n"
               "Content-Length: 1048604\r\n\r\n";
    }
    return "POST /v1/sessions/" + session +
           "/messages HTTP/1.1\r\nHost: relay\r\nContent-Length: 65536\r\n\r\n{\"p\": \"";
}

// Held polls on one session by the flooding sender; each answered one asks again.
void herd(int port, int count, Results& results) {
    const std::string ask = "GET /v1/sessions/" + HERD_SESSION + "/messages?after=" +
                            std::to_string(std::numeric_limits<std::int64_t>::max() / 2) +
                            "&exclude=" + FLOODER + "&wait=30 HTTP/1.1\r\nHost: relay\r\n\r\n";
    Crowd crowd;
    std::thread asking([&] {
        crowd.run(
            port, count, [&](long) { return ask; }, 0, 1s, true);
    });
    const velorin::RelayClient client("http://127.0.0.1:" + std::to_string(port));
    while (attacking) {
        try {
            client.post_message(HERD_SESSION, {{"type", "hello"}, {"sender", FLOODER}});
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(83ms);
    }
    asking.join();
    results.herd_answers = crowd.answered.load();
    velorin::http_close_idle_connections();
}

void scanner(const std::string& url, Results& results) {
    const velorin::RelayClient client(url);
    while (attacking) {
        try {
            client.get_messages(SCAN_SESSION, 0, FLOODER);
            ++results.scan_polls;
        } catch (const std::exception&) {
            ++results.scan_failures;
        }
    }
    velorin::http_close_idle_connections();
}

double percentile(const std::vector<double>& sorted, double p) {
    return sorted.empty()
               ? 0.0
               : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    const auto argument = [&](int i, int fallback) {
        return argc > i ? std::atoi(argv[i]) : fallback;
    };
    const int seconds = argument(1, 60);
    const int idle = argument(2, 10'000);
    const int slow = argument(3, 1'000);
    const int pollers = argument(4, 200);
    const int pairs = argument(5, 8);
    const int trickle = argument(6, 2'000);
    const int herd_size = argument(7, 4'000);
    const int scanners = argument(8, 8);
    const int open_files = argument(9, 12'000);
    allow_many_descriptors();
    // Each poller and chunk thread stands in for a client process, with a pool of its own.
    velorin::http_set_connections_per_server(
        static_cast<std::size_t>(std::max(1, pollers + 2 * pairs)));
    signal(SIGPIPE, SIG_IGN);

    RelayProcess relay(static_cast<rlim_t>(open_files));
    const auto health = nlohmann::json::parse(velorin::RelayClient(relay.url).health().dump());
    const long cap = health.value("limits", nlohmann::json::object()).value("max_connections", 0L);
    Results results;
    const fs::path files =
        fs::temp_directory_path() / ("velorin-siege-" + std::to_string(getpid()));

    // The scanners' mailbox: one sender's 9,999 messages.
    {
        const velorin::RelayClient filler(relay.url);
        for (int i = 0; i < 9'999; ++i) {
            filler.post_message(SCAN_SESSION, {{"type", "hello"}, {"sender", FLOODER}});
        }
        velorin::http_close_idle_connections();
    }

    std::vector<std::thread> real;
    for (int i = 0; i < pollers; ++i) {
        real.emplace_back([&, i] { poller(relay.url, i, results); });
    }
    for (int i = 0; i < pairs; ++i) {
        real.emplace_back([&, i] { chunk_pair(relay.url, i, results); });
    }
    real.emplace_back([&] { session_pair(relay.url, files, results); });
    std::this_thread::sleep_for(WARM_UP);
    const long rest = relay.memory_kib().first;

    attacking = true;
    Crowd idle_crowd;
    Crowd slow_crowd;
    Crowd trickle_crowd;
    const std::string slow_request = "GET /health HTTP/1.1\r\nHost: relay\r\nX-Slow: ";
    std::vector<std::thread> attack;
    attack.emplace_back([&] {
        idle_crowd.run(
            relay.port, idle, [](long) { return std::string(); }, 0, 1s);
    });
    attack.emplace_back([&] {
        slow_crowd.run(
            relay.port, slow, [&](long) { return slow_request; }, 1, 1s);
    });
    // 17 KiB a second: 1,740 bytes every 100 ms.
    attack.emplace_back(
        [&] { trickle_crowd.run(relay.port, trickle, trickle_opening, 1'740, 100ms); });
    attack.emplace_back([&] { herd(relay.port, herd_size, results); });
    for (int i = 0; i < scanners; ++i) {
        attack.emplace_back([&] { scanner(relay.url, results); });
    }

    long peak_sampled = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        peak_sampled = std::max(peak_sampled, relay.memory_kib().first);
    }
    const long open_idle = idle_crowd.open;
    const long open_slow = slow_crowd.open;
    const long open_trickle = trickle_crowd.open;
    attacking = false;
    for (auto& thread : attack) {
        thread.join();
    }
    serving = false;
    for (auto& thread : real) {
        thread.join();
    }
    std::this_thread::sleep_for(AFTERWARDS);
    const long after = relay.memory_kib().first;
    std::error_code ignored;
    fs::remove_all(files, ignored);

    std::vector<double>& latencies = results.poll_ms;
    std::sort(latencies.begin(), latencies.end());
    std::printf(
        "Relay siege, %d s on loopback, open-file limit %d (connection cap %ld): %d idle + %d "
        "slow-header connections, %d trickling bodies, %d held polls against 12 posts/s, %d "
        "exclude scanners of a 9,999-message flood; %d pollers every 0.8 s, %d chunk pairs, one "
        "session pair\n",
        seconds, open_files, cap, idle, slow, trickle, herd_size, scanners, pollers, pairs);
    std::printf(
        "  attackers open at the end: idle %ld, slow %ld, trickling %ld; reopened: idle "
        "%ld, slow %ld, trickling %ld; held polls answered %ld\n",
        open_idle, open_slow, open_trickle, idle_crowd.reopened.load(), slow_crowd.reopened.load(),
        trickle_crowd.reopened.load(), results.herd_answers.load());
    std::printf("  exclude scans: %ld answered (%.0f/s), %ld failed\n", results.scan_polls.load(),
                static_cast<double>(results.scan_polls.load()) / seconds,
                results.scan_failures.load());
    std::printf(
        "  real polls during the siege: %zu answered, %ld failed; latency p50 %.1f ms, p99 %.1f "
        "ms, max %.1f ms\n",
        latencies.size(), results.poll_failures, percentile(latencies, 0.5),
        percentile(latencies, 0.99), latencies.empty() ? 0.0 : latencies.back());
    std::printf("  chunks: %ld moved (%.1f MB), %ld damaged, %ld failed requests\n",
                results.chunks_moved, results.chunks_moved * (CHUNK_BYTES / 1e6),
                results.chunks_damaged, results.chunk_failures);
    std::printf("  session pair: %ld files of 16 MiB moved, %ld failed\n", results.files_moved,
                results.file_failures);
    std::printf(
        "  relay memory: at rest %.1f MiB, during the siege %.1f MiB at most (sampled every 100 "
        "ms; VmHWM %.1f MiB), %.0f s after it %.1f MiB (%.2f times rest)\n",
        rest / 1024.0, peak_sampled / 1024.0, relay.memory_kib().second / 1024.0,
        std::chrono::duration<double>(AFTERWARDS).count(), after / 1024.0,
        rest > 0 ? static_cast<double>(after) / rest : 0.0);
    if (!results.first_failure.empty()) {
        std::printf("  first failure: %s\n", results.first_failure.c_str());
    }
    return 0;
}
