// SPDX-License-Identifier: Apache-2.0
// A peer that offers OFFERS files at once to a velorin-cli process that takes every offer, through
// an in-process relay: the program's threads, open descriptors, partial files and peak RSS once
// every offer was taken, and once more a few seconds later. The first FIRST_CHUNKS offers have
// their first chunk on the relay (so the downloads that start hold a chunk each and wait for the
// second). Prints figures only.
//
// Usage: bench_offer_flood VELORIN_CLI [OFFERS=1000] [FIRST_CHUNKS=300]

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "relay/relay_server.hpp"
#include "velorin/crypto/crypto.hpp"
#include "velorin/net/relay_client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the client as a child process with its output on a pipe and plays the other peer itself: it
// waits for the client's hello, derives the session keys, answers with its own hello and posts the
// encrypted offers. It then counts the client's JSON events until each offer is accounted for, and
// takes the figures from /proc and from the inbox folder that the client was given. The keys must
// exist before the first offer, and the client must still run whenever _print is called.
long _status(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon is part of the match, so a longer field name with the same beginning is passed
        // over. atol skips the blanks and stops at the unit: "VmHWM:   2048 kB" gives 2048.
        if (line.rfind(name + ":", 0) == 0)
            return std::atol(line.c_str() + name.size() + 1);
    }
    return -1;
}

// Counts names that do not start with a dot, which also leaves out "." and "..". The empty default
// ending matches every name, as the descriptor count needs. A folder that cannot be opened counts
// as 0.
long _entries(const std::string& folder, const std::string& ending = "") {
    long count = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            count += name[0] != '.' && name.ends_with(ending) ? 1 : 0;
        }
        ::closedir(dir);
    }
    return count;
}

void _print(const char* when, pid_t pid, const std::string& inbox) {
    std::printf("  %-30s threads %3ld, descriptors %3ld, partial files %3ld, peak RSS %.1f MiB\n",
                when, _status(pid, "Threads"), _entries("/proc/" + std::to_string(pid) + "/fd"),
                _entries(inbox, ".part"), _status(pid, "VmHWM") / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s VELORIN_CLI [OFFERS] [FIRST_CHUNKS]\n", argv[0]);
        return 2;
    }
    const int offers = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int first_chunks = argc > 3 ? std::atoi(argv[3]) : 300;
    velorin::relay::ServerOptions options;
    options.log_requests = false;
    velorin::relay::RelayServer relay(options);
    relay.start();
    const fs::path inbox =
        fs::temp_directory_path() / ("velorin-flood-" + std::to_string(::getpid()));
    fs::create_directories(inbox);
    const velorin::PairCode code = velorin::generate_pair_code();

    int output[2];
    if (::pipe(output) != 0)
        return 1;
    const pid_t cli = ::fork();
    if (cli == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::close(output[0]);
        // Named strings, so that the c_str() pointers given to execl stay valid until the program
        // is replaced.
        const std::string display = code.display();
        const std::string relay_url = relay.url();
        const std::string folder = inbox.string();
        ::execl(argv[1], argv[1], "session", "--relay", relay_url.c_str(), "--code",
                display.c_str(), "--receive-dir", folder.c_str(), "--json", nullptr);
        ::_exit(127);
    }
    ::close(output[1]);
    // The parent has closed its own copy of the write end, so fgets meets end of file when the
    // client exits instead of waiting for ever.
    FILE* events = ::fdopen(output[0], "r");

    // The peer's side of the handshake, done by hand.
    const velorin::RelayClient peer(relay.url());
    const velorin::PrivateKey key = velorin::create_private_key();
    const std::string peer_id = velorin::new_client_id();
    const std::string public_key = velorin::public_key_b64(key);
    const velorin::SecureBytes pairing = velorin::derive_pairing_key(code);
    velorin::SessionKeys keys;
    // The empty control_key is the loop's condition: it fills when a hello has been read and the
    // keys derived. Every round asks from 0 again, 20 ms apart, and gives up after 10 s.
    for (const auto deadline = Clock::now() + std::chrono::seconds(10); keys.control_key.empty();) {
        for (const nlohmann::json& message : peer.get_messages(code.session_id, 0, peer_id)) {
            if (message.value("type", "") == "hello")
                keys = velorin::derive_session_keys(key, pairing, code.session_id, peer_id,
                                                    public_key, message.value("sender", ""),
                                                    message.value("public_key", ""));
        }
        if (Clock::now() > deadline)
            return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Goes out ahead of the offers, since they are encrypted with keys that depend on both sides'
    // public keys.
    peer.post_message(code.session_id,
                      velorin::make_hello(pairing, code.session_id, peer_id, public_key));

    const auto started = Clock::now();
    for (int i = 0; i < offers; ++i) {
        const std::string file_id = velorin::new_file_id();
        const velorin::Bytes salt = velorin::new_file_salt();
        // By default offers 0 to 299 get chunk 0 of 2. Chunk 1 is not uploaded for any offer, so a
        // started download stays open while the figures are taken.
        if (i < first_chunks) {
            const velorin::SecureBytes file_key =
                velorin::derive_file_key(keys.master_key, file_id, salt);
            peer.upload_chunk(code.session_id, file_id, 0,
                              velorin::encrypt_chunk(file_key, code.session_id, file_id, 0, 2,
                                                     velorin::Bytes(1048576, 7)));
        }
        // The fields have to agree with each other and with the upload above: 2 chunks of 1048576
        // bytes make the size 2097152, and the salt is the one the file key was derived from.
        const nlohmann::json offer = {{"file_id", file_id},
                                      {"filename", "f" + std::to_string(i) + ".bin"},
                                      {"size", 2 * 1048576},
                                      {"chunks", 2},
                                      {"chunk_size", 1048576},
                                      {"salt", velorin::b64e(salt)},
                                      {"sha256", std::string(64, '0')},
                                      {"streaming", true},
                                      {"sent_at", 1.0}};
        peer.post_message(code.session_id,
                          velorin::encrypt_control(keys.control_key, code.session_id, peer_id,
                                                   {{"kind", "file_offer"}, {"payload", offer}}));
    }

    // Every offer taken: queued, declined, or started (its first event).
    long taken = 0;
    char line[65536];
    std::string last;
    // The count is tested before fgets, so once the last offer is taken the loop does not block
    // waiting for one more line.
    while (taken < offers && std::fgets(line, sizeof line, events) != nullptr) {
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        const std::string text = event.value("text", "");
        // The three tests are joined into one truth value, so a line adds at most 1.
        taken += text.rfind("Queued ", 0) == 0 || text.rfind("Downloading ", 0) == 0 ||
                 text.find("Too many files are waiting") != std::string::npos;
    }
    std::printf(
        "velorin-cli taking %d offers (%d with a first chunk on the relay), after %.1f s:\n",
        offers, first_chunks, std::chrono::duration<double>(Clock::now() - started).count());
    _print("every offer taken:", cli, inbox.string());
    // Drain the program's output meanwhile, so it never waits to print.
    std::thread drain([events, &line] {
        // From here until the join, `line` and `events` belong to this thread and main leaves both
        // alone.
        while (std::fgets(line, sizeof line, events) != nullptr) {
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    _print("5 s later:", cli, inbox.string());
    ::kill(cli, SIGTERM);
    ::waitpid(cli, nullptr, 0);
    // The client's exit ends the pipe and with it the drain loop. The join comes before fclose
    // because the thread reads from that stream, and the folder goes last, when the client can no
    // longer write to it.
    drain.join();
    std::fclose(events);
    fs::remove_all(inbox);
    return 0;
}
