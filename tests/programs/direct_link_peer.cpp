// SPDX-License-Identifier: Apache-2.0
// One end of a direct link as a program of its own, so that the two ends can run in two network
// namespaces (the netns tests, bench/direct_link_bench.sh). The ends meet through files: each
// writes its candidates payload to DIR/NAME.json and dials what the other wrote. Every event is
// one JSON line on stdout, its "t" in seconds on the system's monotonic clock (the same for
// every process, in every namespace):
//   {"event": "up", "remote": "10.78.0.3:40123", "dialer": "AAAAAAAA"}
//   {"event": "down", "reason": "..."}
//   {"event": "done", "sent_bytes", "received_bytes", "send_seconds", "receive_seconds",
//    "cpu_user_seconds", "cpu_system_seconds"}
//
// Usage: direct_link_peer --dir DIR --name NAME --peer NAME --own-id ID --peer-id ID --key HEX
//            [--send CHUNKS] [--receive CHUNKS] [--chunk-bytes N] [--window N] [--stream]
//            [--seal] [--quick] [--wait SECONDS]
//   --send / --receive  move that many chunks of file "file-NAME" to the peer / of the peer's
//   --stream      instead, move 64 KiB chunks both ways until the link goes down, then wait for
//                 the next link to come up and exit
//   --seal        seal every chunk for its place (and open every received one): the real work of
//                 a transfer; without it one sealed chunk is sent again and again, so the figures
//                 are the link's alone
//   --quick       the short waits the tests use
// Exits 0 when everything asked for moved (or, with --stream, once a link came up again after
// the first went down), 1 when the link went down first or nothing connected within --wait
// seconds (default 20).

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "velorin/crypto/crypto.hpp"
#include "velorin/direct/direct_endpoint.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velorin;

constexpr const char* SESSION_ID = "NETNSLINKA";
constexpr std::size_t STREAM_CHUNK = 64 * 1024;

double monotonic() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::mutex output_mutex;
void say(nlohmann::json event) {
    event["t"] = monotonic();
    std::lock_guard lock(output_mutex);
    std::cout << event.dump() << std::endl;
}

struct Options {
    std::string dir, name, peer, own_id, peer_id, key_hex;
    std::int64_t send = 0, receive = 0, window = 8;
    std::size_t chunk_bytes = MAX_SEALED_CHUNK;
    bool stream = false, seal = false, quick = false;
    double wait = 20;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::runtime_error(flag + " needs a value");
            return argv[++i];
        };
        if (flag == "--dir")
            options.dir = value();
        else if (flag == "--name")
            options.name = value();
        else if (flag == "--peer")
            options.peer = value();
        else if (flag == "--own-id")
            options.own_id = value();
        else if (flag == "--peer-id")
            options.peer_id = value();
        else if (flag == "--key")
            options.key_hex = value();
        else if (flag == "--send")
            options.send = std::stoll(value());
        else if (flag == "--receive")
            options.receive = std::stoll(value());
        else if (flag == "--chunk-bytes")
            options.chunk_bytes = std::stoull(value());
        else if (flag == "--window")
            options.window = std::stoll(value());
        else if (flag == "--wait")
            options.wait = std::stod(value());
        else if (flag == "--stream")
            options.stream = true;
        else if (flag == "--seal")
            options.seal = true;
        else if (flag == "--quick")
            options.quick = true;
        else
            throw std::runtime_error("unknown option " + flag);
    }
    if (options.dir.empty() || options.name.empty() || options.peer.empty() ||
        options.own_id.empty() || options.peer_id.empty() || options.key_hex.size() != 64)
        throw std::runtime_error("--dir, --name, --peer, --own-id, --peer-id and --key are needed");
    return options;
}

double cpu_seconds(bool user) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const timeval& time = user ? usage.ru_utime : usage.ru_stime;
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

std::string file_id_of(const std::string& name) {
    std::string id = "file-" + name;
    id.resize(22, 'x');
    return id;
}

// Reached from the links' threads, which may still run when the program ends.
std::atomic<std::int64_t> acked{0};
std::atomic<int> ups{0};
std::atomic<bool> went_down{false};

int run(const Options& options) {
    const SecureBytes master(hex_decode(options.key_hex));
    DirectTimings timings;
    if (options.quick) {
        timings.keepalive_seconds = 0.25;
        timings.silence_timeout_seconds = 1.5;
        timings.redial_min_seconds = 0.2;
        timings.redial_max_seconds = 1.0;
    }
    DirectParams params{SESSION_ID, master, options.own_id, options.peer_id, std::nullopt, timings};
    DirectEndpoint::Events events;
    events.on_up = [](const std::shared_ptr<DirectLink>& link) {
        say({{"event", "up"}, {"remote", link->remote()}, {"dialer", link->dialer_id()}});
        ++ups;
    };
    events.on_down = [](const std::shared_ptr<DirectLink>&, const std::string& reason) {
        went_down = true;
        say({{"event", "down"}, {"reason", reason}});
    };
    events.on_ack = [](const std::string&, ChunkRange range) { acked += range.end - range.first; };
    const auto endpoint = DirectEndpoint::start(std::move(params), std::move(events));

    const fs::path mine = fs::path(options.dir) / (options.name + ".json");
    {
        std::ofstream out(mine.string() + ".new");
        out << endpoint->candidates_payload().dump();
    }
    fs::rename(mine.string() + ".new", mine);
    const fs::path theirs = fs::path(options.dir) / (options.peer + ".json");
    const double started = monotonic();
    while (!fs::exists(theirs) && monotonic() - started < options.wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(theirs);
    endpoint->connect(nlohmann::json::parse(in, nullptr, false));
    const std::shared_ptr<DirectLink> link =
        endpoint->wait_link(std::max(0.0, options.wait - (monotonic() - started)));
    if (!link) {
        say({{"event", "failed"}, {"reason", "no link"}});
        endpoint->stop();
        return 1;
    }

    const std::string send_file = file_id_of(options.name);
    const std::string receive_file = file_id_of(options.peer);
    const std::size_t chunk_bytes = options.stream ? STREAM_CHUNK : options.chunk_bytes;
    const std::int64_t to_send =
        options.stream ? std::numeric_limits<std::int64_t>::max() : options.send;
    const std::int64_t to_receive =
        options.stream ? std::numeric_limits<std::int64_t>::max() : options.receive;
    const SecureBytes file_key = derive_file_key(master, send_file, Bytes(16, 1));
    const SecureBytes peer_file_key = derive_file_key(master, receive_file, Bytes(16, 1));
    const Bytes plaintext(chunk_bytes - CHUNK_OVERHEAD, 0x42);
    const Bytes one_sealed = encrypt_chunk(file_key, SESSION_ID, send_file, 0, 1, plaintext);

    const double cpu_user = cpu_seconds(true);
    const double cpu_system = cpu_seconds(false);
    std::atomic<bool> failed{false};
    double send_seconds = 0;
    double receive_seconds = 0;
    std::int64_t sent = 0;
    std::int64_t received = 0;
    std::thread sender([&] {
        if (to_send == 0)
            return;
        if (!link->wanted(send_file, nullptr)) {
            failed = true;
            return;
        }
        const double begun = monotonic();
        for (std::int64_t i = 0; i < to_send; ++i) {
            Bytes sealed =
                options.seal ? encrypt_chunk(file_key, SESSION_ID, send_file, i, to_send, plaintext)
                             : one_sealed;
            if (!link->send_chunk(send_file, i, std::move(sealed), nullptr)) {
                failed = true;
                return;
            }
            ++sent;
        }
        while (acked < to_send && link->is_up())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        failed = failed || acked < to_send;
        send_seconds = monotonic() - begun;
    });
    if (to_receive > 0) {
        link->want_chunks(receive_file, 0, options.window);
        double begun = 0;
        for (std::int64_t i = 0; i < to_receive; ++i) {
            std::optional<Bytes> sealed = link->take_chunk(receive_file, i, nullptr);
            if (!sealed) {
                failed = true;
                break;
            }
            if (i == 0)
                begun = monotonic();
            if (options.seal)
                decrypt_chunk(peer_file_key, SESSION_ID, receive_file, i, to_receive, *sealed);
            else if (sealed->size() != chunk_bytes)
                throw std::runtime_error("a chunk of the wrong size");
            ++received;
            link->acknowledge(receive_file, {i, i + 1});
            link->want_chunks(receive_file, i + 1, options.window);
        }
        receive_seconds = monotonic() - begun;
    }
    sender.join();
    if (options.stream) {
        link->wait_down(60);
        const auto deadline = monotonic() + options.wait;
        while (monotonic() < deadline && ups < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        endpoint->stop();
        return went_down && ups >= 2 ? 0 : 1;
    }
    say({{"event", "done"},
         {"sent_bytes", sent * static_cast<std::int64_t>(chunk_bytes)},
         {"received_bytes", received * static_cast<std::int64_t>(chunk_bytes)},
         {"send_seconds", send_seconds},
         {"receive_seconds", receive_seconds},
         {"cpu_user_seconds", cpu_seconds(true) - cpu_user},
         {"cpu_system_seconds", cpu_seconds(false) - cpu_system}});
    // The peer may still be taking its last chunks: give it the link a moment before closing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    endpoint->stop();
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 2;
    try {
        status = run(parse(argc, argv));
    } catch (const std::exception& error) {
        std::cerr << "direct_link_peer: " << error.what() << "\n";
    }
    // The links' threads may still be closing: leave without the exit handlers that would free
    // what they use (OpenSSL's among them).
    std::cout.flush();
    std::cerr.flush();
    std::quick_exit(status);
}
