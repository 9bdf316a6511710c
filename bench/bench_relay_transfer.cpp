// SPDX-License-Identifier: Apache-2.0
// Sequential 1 MiB chunk round trips through an in-process relay on loopback, over HTTP and
// TLS, by RelayClient and by the curl command (one process, one kept connection), and the
// relay's rate of idle mailbox polls from many concurrent clients. Prints figures only.
//
// Usage: bench_relay_transfer [rounds=200] [poll_clients=200] [poll_seconds=10]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "relay/relay_server.hpp"
#include "velorin/common/errors.hpp"
#include "velorin/net/http.hpp"
#include "velorin/net/relay_client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// This is 28 bytes more than 1 MiB (1,048,576). The client's chunk, curl's body file and the MB/s
// figures all use it, so both sides move equal amounts.
constexpr std::size_t CHUNK_BYTES = 1'048'604;
const std::string SID = "BENCHSESS2";
const std::string FID = "BenchFileBenchFileBenc";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Gives decimal megabytes, not MiB: 200 rounds in 2 seconds are 200 * 1,048,604 / 1e6 / 2, or
// about 104.9 MB/s.
double mb_per_s(std::size_t rounds, double seconds) {
    return static_cast<double>(rounds) * CHUNK_BYTES / 1e6 / seconds;
}

// Seconds summed over all rounds of one kind of request, not per round. report_transfer divides
// the round count by them, so both runners must fill them for the same number of rounds.
struct Phases {
    double up = 0;
    double down = 0;
    double del = 0;
};

std::string chunk_url(const std::string& base, int index) {
    return base + "/v1/sessions/" + SID + "/files/" + FID + "/chunks/" + std::to_string(index);
}

// Times each request on its own and adds it to its phase, so filling the chunk, the warm-up and
// the size check stay out of the figures.
Phases run_client(const std::string& url, int rounds) {
    const velorin::RelayClient client(url);
    velorin::Bytes chunk(CHUNK_BYTES);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        // The cast keeps the value modulo 256, so the bytes run 7, 138, 13 (269 - 256) and so on,
        // and the pattern repeats every 256 bytes.
        chunk[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    client.upload_chunk(SID, FID, 0, chunk);  // warm the connection
    // The warm-up used index 0, which round 0 uploads again, so the chunk is removed before the
    // timed loop starts.
    client.delete_chunk(SID, FID, 0);
    Phases phases;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        client.upload_chunk(SID, FID, i, chunk);
        phases.up += seconds_since(start);
        start = Clock::now();
        const velorin::Bytes back = client.download_chunk(SID, FID, i, true);
        phases.down += seconds_since(start);
        // Only the length is compared, after the download time was added. A mismatch ends the
        // whole benchmark through the handler in main.
        if (back.size() != chunk.size()) {
            throw std::runtime_error("downloaded chunk has the wrong size");
        }
        start = Clock::now();
        client.delete_chunk(SID, FID, i);
        phases.del += seconds_since(start);
    }
    return phases;
}

// One curl process per phase, all URLs in one config file, so curl keeps its connection.
double run_curl_phase(const std::string& url, int rounds, const std::string& per_url_options,
                      const fs::path& dir, const std::string& ca_file, const std::string& name) {
    const fs::path config = dir / (name + ".cfg");
    {
        // The inner block closes the stream, which flushes the file to disk before curl is started
        // to read it.
        std::ofstream out(config);
        for (int i = 0; i < rounds; ++i) {
            // "next" resets curl's options for the following URL, so output, headers and
            // certificate are written again for each one. The empty "Expect:" header stops curl
            // from asking for a 100 Continue reply before it sends a large body.
            out << "url = \"" << chunk_url(url, i) << "\"\n"
                << per_url_options << "output = \"/dev/null\"\n"
                << "header = \"Expect:\"\n";
            if (!ca_file.empty()) {
                out << "cacert = \"" << ca_file << "\"\n";
            }
            // "next" separates URLs and must not follow the last one: 3 rounds give 3 url entries
            // and 2 "next" lines.
            if (i + 1 < rounds) {
                out << "next\n";
            }
        }
    }
    const std::string command = "curl -sS --fail -K '" + config.string() + "'";
    // The clock covers the shell, curl's start and its connection set-up as well as the requests.
    // Writing the config file comes before it and is not counted.
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("the curl command failed: " + command);
    }
    return seconds_since(start);
}

// The three phases address the same indexes, 0 to rounds - 1, so they must run in this order: the
// downloads and deletes need the chunks that the first phase stored.
Phases run_curl(const std::string& url, int rounds, const fs::path& dir,
                const std::string& ca_file) {
    const fs::path body = dir / "chunk.bin";
    {
        std::ofstream out(body, std::ios::binary);
        const std::string data(CHUNK_BYTES, 'z');
        out << data;
    }
    Phases phases;
    // The options are whole config lines, each ending in a newline, because run_curl_phase pastes
    // them between its own. The "@" makes curl read the body from the file, and the Content-Type
    // header replaces the form type that data-binary would send.
    phases.up = run_curl_phase(url, rounds,
                               "data-binary = \"@" + body.string() +
                                   "\"\nheader = \"Content-Type: application/octet-stream\"\n",
                               dir, ca_file, "up");
    phases.down = run_curl_phase(url, rounds, "header = \"X-Velorin-Retain-Chunk: 1\"\n", dir,
                                 ca_file, "down");
    phases.del = run_curl_phase(url, rounds, "request = \"DELETE\"\n", dir, ca_file, "delete");
    return phases;
}

void report_transfer(const std::string& transport, const std::string& url, int rounds,
                     const fs::path& dir, const std::string& ca_file) {
    const Phases ours = run_client(url, rounds);
    // The probe goes out straight after the client's loop, before the curl phases let time pass,
    // so its count of new connections tells about the state the loop left behind.
    velorin::HttpRequest probe;
    probe.url = url + "/health";
    const long reconnects = velorin::http_request(probe).new_connections;
    const Phases theirs = run_curl(url, rounds, dir, ca_file);
    std::printf("%s, %d sequential rounds of %zu-byte chunks\n", transport.c_str(), rounds,
                CHUNK_BYTES);
    std::printf(
        "  RelayClient: up %8.1f MB/s   down %8.1f MB/s   delete %7.0f/s   "
        "upload+download %6.0f round trips/s\n",
        mb_per_s(rounds, ours.up), mb_per_s(rounds, ours.down), rounds / ours.del,
        rounds / (ours.up + ours.down));
    std::printf("  curl:        up %8.1f MB/s   down %8.1f MB/s   delete %7.0f/s\n",
                mb_per_s(rounds, theirs.up), mb_per_s(rounds, theirs.down), rounds / theirs.del);
    // These divide curl's time by the client's for equal work, so above 1 means RelayClient was
    // faster: 3 s against 2 s prints 1.50.
    std::printf("  ratio RelayClient/curl: up %.2f   down %.2f   delete %.2f\n",
                theirs.up / ours.up, theirs.down / ours.down, theirs.del / ours.del);
    std::printf("  new connections for a request after the loop: %ld\n", reconnects);
}

// Starts one thread per client, all sharing one RelayClient, and each polls its own mailbox back
// to back until the stop flag is set. The counters are atomic because every thread adds to them.
void report_polls(const std::string& url, int clients, int seconds) {
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::atomic<long> errors{0};
    std::vector<std::thread> threads;
    std::string first_error;
    std::mutex error_mutex;
    const velorin::RelayClient client(url);
    for (int c = 0; c < clients; ++c) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and must outlive the threads, which the joins below ensure.
        threads.emplace_back([&, c] {
            // Holds "POLL", six digits and the terminating zero. Client 18 becomes POLL000018 and,
            // after the mapping, POLLAAAABI; the IDs stay distinct because the mapping turns
            // different digits into different letters.
            char sid[11];
            std::snprintf(sid, sizeof sid, "POLL%06d", c);
            for (char& ch : sid) {
                // Session IDs are base32: map the digits 0, 1, 8 and 9 into the alphabet.
                if (ch == '0' || ch == '1' || ch == '8' || ch == '9') {
                    ch = static_cast<char>('A' + (ch - '0'));
                }
            }
            while (!stop.load(std::memory_order_relaxed)) {
                try {
                    client.get_messages(sid, 0, "ABCDEFGH");
                    done.fetch_add(1, std::memory_order_relaxed);
                } catch (const velorin::RelayError& error) {
                    // fetch_add returns the count before the addition, so only the first failure
                    // overall sees 0 and stores its text.
                    if (errors.fetch_add(1) == 0) {
                        std::lock_guard lock(error_mutex);
                        first_error = error.what();
                    }
                }
            }
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    // Read before the joins, so waiting for requests still in flight does not lengthen the
    // measured period.
    const double elapsed = seconds_since(start);
    for (auto& thread : threads) {
        // Once all threads are joined, nothing writes first_error any more, so it can be read
        // below without the mutex.
        thread.join();
    }
    std::printf("Idle mailbox polls, %d concurrent clients, %.1f s: %.0f requests/s, %ld errors\n",
                clients, elapsed, static_cast<double>(done.load()) / elapsed, errors.load());
    if (!first_error.empty()) {
        std::printf("  first error: %s\n", first_error.c_str());
    }
}

// A self-signed certificate for 127.0.0.1 that the client and curl are told to trust.
void make_certificate(const fs::path& dir) {
    // The subjectAltName entry for the IP address is needed because TLS clients match an address
    // against those entries. -nodes leaves the key without a passphrase, so nothing has to prompt
    // for one.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost "
        "-keyout '" +
        (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("openssl could not make a certificate");
    }
}

// Both relays start from these options; main adds only the certificate and key paths for the TLS
// one.
velorin::relay::ServerOptions bench_options() {
    velorin::relay::ServerOptions options;
    options.log_requests = false;
    options.max_messages_per_mailbox = 1'000'000;
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments are taken by position, so setting poll_seconds means giving the first two as well.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    const int poll_clients = argc > 2 ? std::atoi(argv[2]) : 200;
    const int poll_seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    // The process ID in the name keeps runs at the same time from sharing certificates, config
    // files or bodies.
    const fs::path dir =
        fs::temp_directory_path() / ("velorin-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The servers live inside this block, so they are destroyed before either remove_all deletes
    // the directory with their certificate files.
    try {
        make_certificate(dir);
        // Read once per process by the HTTP client, so named before any request.
        ::setenv("VELORIN_CA_FILE", (dir / "cert.pem").c_str(), 1);

        velorin::relay::RelayServer plain(bench_options());
        plain.start();
        report_transfer("HTTP", plain.url(), rounds, dir, "");

        velorin::relay::ServerOptions tls_options = bench_options();
        tls_options.tls_cert_file = (dir / "cert.pem").string();
        tls_options.tls_key_file = (dir / "key.pem").string();
        velorin::relay::RelayServer tls(tls_options);
        tls.start();
        report_transfer("TLS", tls.url(), rounds, dir, (dir / "cert.pem").string());

        // Uses the plain relay, which has to stay alive through the TLS run for this.
        report_polls(plain.url(), poll_clients, poll_seconds);
    } catch (const std::exception& error) {
        std::cerr << "benchmark failed: " << error.what() << "\n";
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
