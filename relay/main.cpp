// SPDX-License-Identifier: Apache-2.0
// velorin-relay: the self-hostable relay server.

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "relay/command_line.hpp"
#include "relay/relay_server.hpp"
#include "velorin/common/version.hpp"

namespace {

// A stop signal lets the answers under way finish for at most this long.
constexpr std::chrono::seconds DRAIN_TIME{10};

}  // namespace

int main(int argc, char** argv) {
    using namespace velorin::relay;
    CommandLine command;
    try {
        command = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        std::cerr << "velorin-relay: " << error.what() << "\n\n" << usage_text();
        return 2;
    }
    if (command.show_help) {
        std::cout << usage_text();
        return 0;
    }
    if (command.show_version) {
        std::cout << "velorin-relay " << velorin::APP_VERSION << "\n";
        return 0;
    }
    for (const std::string& warning : command.warnings) {
        std::cerr << "velorin-relay: warning: " << warning << "\n";
    }

    // Blocked before any thread starts, so that every thread inherits the mask and the signals
    // arrive only at the sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A client that hangs up mid-answer must not end the process.
    signal(SIGPIPE, SIG_IGN);
    // Every connection is a descriptor: allow as many as the system lets this process have.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // Chunk bodies are 1 MiB buffers freed on many threads; below this threshold the
    // allocator keeps them in per-thread pools and the process grows to several times the data
    // it holds. Mapped directly, a freed chunk goes back to the system.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Fixing the threshold above also fixes the point at which a thread's pool hands free memory
    // back, at 128 KiB; at that point a request's buffers of a few hundred KiB would be handed
    // back and faulted in again for every chunk, each time flushing the address translations of
    // all the relay's threads. 1 MiB stays in each pool instead, and (chunk buffers being kept
    // for reuse) that is where the faults end.
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    // What each pool (arena) keeps below that threshold stays with it, and there would be one per
    // thread: a few shared arenas keep what a burst of connections leaves behind to a few MiB.
    mallopt(M_ARENA_MAX, 4);

    try {
        make_state_folders(command.options);
        RelayServer server(command.options);
        server.start();
        std::cerr << "velorin-relay: serving at most " << server.connection_limit()
                  << " connections"
                  << (server.connection_limit() < command.options.max_connections
                          ? " (the open-file limit allows no more)"
                          : "")
                  << "\n";
        std::cout << "{\"url\": " << nlohmann::json(server.url()).dump() << "}" << std::endl;
        int received = 0;
        sigwait(&stop_signals, &received);
        server.drain(DRAIN_TIME);
    } catch (const std::exception& error) {
        std::cerr << "velorin-relay: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
