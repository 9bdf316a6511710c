// SPDX-License-Identifier: Apache-2.0
// A siege of the velorin-relay program on loopback, bounded in time: thousands of idle
// connections that reconnect when closed, slow-header connections trickling a byte a second,
// real pollers every 0.8 s and chunk upload/download pairs, all at once. Prints the real
// requests that failed, the real polls' latency, the relay's peak memory and whether every
// chunk arrived intact.
//
// Usage: bench_relay_siege [seconds=60] [idle=10000] [slow=1000] [pollers=200] [pairs=8]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "velorin/common/errors.hpp"
#include "velorin/net/http.hpp"
#include "velorin/net/relay_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t CHUNK_BYTES = 1'048'604;
constexpr int CHUNKS_IN_FLIGHT = 4;

std::atomic<bool> stopping{false};

void allow_many_descriptors() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// The relay program as a child on a free loopback port; its stdout's first line names its URL.
struct RelayProcess {
    pid_t pid = -1;
    std::string url;
    int port = 0;

    RelayProcess() {
        int out[2];
        if (pipe(out) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        pid = fork();
        if (pid == 0) {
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

// `count` connections that send `trickle` (one byte a second) or nothing, and reconnect when
// the relay closes them.
struct Crowd {
    std::atomic<long> reconnects{0};
    std::atomic<long> open{0};

    void run(int port, int count, bool trickle) {
        std::vector<int> fds;
        for (int i = 0; i < count && !stopping; ++i) {
            fds.push_back(connect_to(port));
        }
        const std::string request = "GET /health HTTP/1.1\r\nHost: relay\r\nX-Slow: ";
        std::vector<std::size_t> sent(fds.size(), 0);
        auto next_byte = Clock::now();
        while (!stopping) {
            std::vector<pollfd> waiting;
            for (int fd : fds) {
                waiting.push_back({fd, POLLIN, 0});
            }
            poll(waiting.data(), waiting.size(), 200);
            const bool send_now = trickle && Clock::now() >= next_byte;
            long live = 0;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                char sink[4096];
                bool dead = fds[i] < 0;
                if (!dead && (waiting[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    dead = recv(fds[i], sink, sizeof sink, MSG_DONTWAIT) <= 0;
                }
                if (!dead && send_now) {
                    const char byte = sent[i] < request.size() ? request[sent[i]] : 'a';
                    dead = send(fds[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1;
                    ++sent[i];
                }
                if (dead) {
                    if (fds[i] >= 0) {
                        close(fds[i]);
                    }
                    fds[i] = connect_to(port);
                    sent[i] = 0;
                    ++reconnects;
                }
                live += fds[i] >= 0;
            }
            open = live;
            if (send_now) {
                next_byte += 1s;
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
    std::string first_failure;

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
    char session[11];
    std::snprintf(session, sizeof session, "SIEGE%05d", number);
    for (char& c : session) {
        c = c >= '0' && c <= '9' ? static_cast<char>('A' + (c - '0')) : c;
    }
    auto next = Clock::now();
    while (!stopping) {
        const auto start = Clock::now();
        try {
            client.get_messages(session, 0, "AAAAAAAA");
            const std::chrono::duration<double, std::milli> took = Clock::now() - start;
            std::lock_guard lock(results.mutex);
            results.poll_ms.push_back(took.count());

        } catch (const std::exception& error) {
            results.failed(results.poll_failures, error.what());
        }
        next += 800ms;
        std::this_thread::sleep_until(next);
    }
    velorin::http_close_idle_connections();
}

velorin::Bytes chunk_bytes(int pair, int index) {
    std::mt19937 generator(static_cast<unsigned>(pair * 1'000'003 + index));
    velorin::Bytes bytes(CHUNK_BYTES);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(generator());
    }
    return bytes;
}

// One sender and one receiver moving chunks through the relay, a few in flight at a time.
void chunk_pair(const std::string& url, int pair, Results& results) {
    const std::string session = std::string("PAIRSESS") + static_cast<char>('A' + pair) + "A";
    const std::string file_id = "SiegeFileSiegeFileSieg";
    std::atomic<int> uploaded{0};
    std::atomic<int> downloaded{0};
    std::thread sender([&] {
        const velorin::RelayClient client(url);
        for (int index = 0; !stopping;) {
            // A few chunks on the relay at a time, as a streaming sender keeps them.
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
    for (int index = 0; !stopping;) {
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

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int idle = argc > 2 ? std::atoi(argv[2]) : 10'000;
    const int slow = argc > 3 ? std::atoi(argv[3]) : 1'000;
    const int pollers = argc > 4 ? std::atoi(argv[4]) : 200;
    const int pairs = argc > 5 ? std::atoi(argv[5]) : 8;
    allow_many_descriptors();
    // Each poller and chunk thread stands in for a client process, with a pool of its own.
    velorin::http_set_connections_per_server(
        static_cast<std::size_t>(std::max(1, pollers + 2 * pairs)));

    RelayProcess relay;
    Results results;
    Crowd idle_crowd;
    Crowd slow_crowd;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(2 + pollers + pairs));
    threads.emplace_back([&] { idle_crowd.run(relay.port, idle, false); });
    threads.emplace_back([&] { slow_crowd.run(relay.port, slow, true); });
    // The siege stands before the real clients come: the burst of connections that raises it
    // is not what the figures are about.
    const auto raising = Clock::now();
    while ((idle_crowd.open < idle || slow_crowd.open < slow) && Clock::now() - raising < 30s) {
        std::this_thread::sleep_for(50ms);
    }
    const std::chrono::duration<double> raised = Clock::now() - raising;
    for (int i = 0; i < pollers; ++i) {
        threads.emplace_back([&, i] { poller(relay.url, i, results); });
    }
    for (int i = 0; i < pairs; ++i) {
        threads.emplace_back([&, i] { chunk_pair(relay.url, i, results); });
    }

    long peak_sampled = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        peak_sampled = std::max(peak_sampled, relay.memory_kib().first);
    }
    const long open_idle = idle_crowd.open;
    const long open_slow = slow_crowd.open;
    stopping = true;
    for (auto& thread : threads) {
        thread.join();
    }

    std::vector<double>& latencies = results.poll_ms;
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double p) {
        return latencies.empty()
                   ? 0.0
                   : latencies[std::min(latencies.size() - 1,
                                        static_cast<std::size_t>(p * latencies.size()))];
    };
    std::printf(
        "Relay siege, %d s on loopback: %d idle + %d slow-header connections, %d pollers "
        "every 0.8 s, %d chunk pairs\n",
        seconds, idle, slow, pollers, pairs);
    std::printf("  siege raised in %.1f s\n", raised.count());
    std::printf("  attackers open at the end: idle %ld, slow %ld; reconnects: idle %ld, slow %ld\n",
                open_idle, open_slow, idle_crowd.reconnects.load(), slow_crowd.reconnects.load());
    std::printf(
        "  real polls: %zu answered, %ld failed; latency p50 %.1f ms, p99 %.1f ms, "
        "max %.1f ms\n",
        latencies.size(), results.poll_failures, percentile(0.5), percentile(0.99),
        latencies.empty() ? 0.0 : latencies.back());
    std::printf("  chunks: %ld moved (%.1f MB), %ld damaged, %ld failed requests\n",
                results.chunks_moved, results.chunks_moved * (CHUNK_BYTES / 1e6),
                results.chunks_damaged, results.chunk_failures);
    std::printf("  relay memory: peak RSS %.1f MiB (sampled every 100 ms: %.1f MiB)\n",
                relay.memory_kib().second / 1024.0, peak_sampled / 1024.0);
    if (!results.first_failure.empty()) {
        std::printf("  first failure: %s\n", results.first_failure.c_str());
    }
    return 0;
}
