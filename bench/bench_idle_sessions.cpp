// SPDX-License-Identifier: Apache-2.0
// Requests per second that idle paired sessions send a relay: pairs of real sessions with the
// protocol's own timings, paired and then left alone. The relay runs apart, with its request
// log (one line per request) going to a file; the count of lines added while the sessions sit
// idle gives the rate.
//
// Usage: bench_idle_sessions --relay URL --relay-log FILE [--pairs 100] [--seconds 30]

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velorin/crypto/crypto.hpp"
#include "velorin/session/session.hpp"

namespace {

std::size_t line_count(const std::string& path) {
    std::ifstream file(path);
    std::size_t lines = 0;
    for (std::string line; std::getline(file, line);) {
        ++lines;
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    std::string relay_url;
    std::string relay_log;
    int pairs = 100;
    int seconds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--relay") {
            relay_url = value;
        } else if (name == "--relay-log") {
            relay_log = value;
        } else if (name == "--pairs") {
            pairs = std::atoi(value.c_str());
        } else if (name == "--seconds") {
            seconds = std::atoi(value.c_str());
        } else {
            std::cerr << "unknown argument " << name << "\n";
            return 2;
        }
    }
    if (relay_url.empty() || relay_log.empty()) {
        std::cerr << "usage: bench_idle_sessions --relay URL --relay-log FILE [--pairs N] "
                     "[--seconds S]\n";
        return 2;
    }
    std::vector<std::shared_ptr<velorin::SecureSession>> sessions;
    for (int i = 0; i < pairs; ++i) {
        const velorin::PairCode code = velorin::generate_pair_code();
        for (const char* name : {"A", "B"}) {
            sessions.push_back(velorin::SecureSession::create(
                relay_url, code, name, [](const std::string&, nlohmann::json) {}));
            sessions.back()->start();
        }
    }
    const auto pairing_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (const auto& session : sessions) {
        while (!session->is_ready() && std::chrono::steady_clock::now() < pairing_deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!session->is_ready()) {
            std::cerr << "not every session paired within 60 s\n";
            return 1;
        }
    }
    // Intros and their answers settle first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::size_t before = line_count(relay_log);
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::size_t after = line_count(relay_log);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
    std::cout << pairs << " idle pairs: " << static_cast<double>(after - before) / spent.count()
              << " requests/s\n";
    std::cout.flush();
    // The sessions' detached poll threads may be inside a held request: no orderly teardown.
    std::_Exit(0);
}
