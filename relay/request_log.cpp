#include "relay/request_log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velorin::relay {
namespace {

// A request is handled start to end on one worker thread.
thread_local std::chrono::steady_clock::time_point _request_start;

// Paths come from clients: control characters would forge log lines, and length is bounded.
std::string _printable_path(const std::string& path) {
    constexpr std::size_t limit = 200;
    std::string out = path.substr(0, limit);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            c = '?';
        }
    }
    if (path.size() > limit) {
        out += "...";
    }
    return out;
}

}  // namespace

void mark_request_start() {
    _request_start = std::chrono::steady_clock::now();
}

void log_request(const httplib::Request& request, const httplib::Response& response) {
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - _request_start;
    const std::size_t bytes_out =
        response.content_provider_ ? response.content_length_ : response.body.size();
    const std::size_t bytes_in =
        request.body.size() > 0
            ? request.body.size()
            : std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10);
    char line[96];
    std::snprintf(line, sizeof line, " %d in=%zu out=%zu %.1fms\n", response.status, bytes_in,
                  bytes_out, elapsed.count());
    // Paths hold only session IDs, file IDs and indexes, never a credential.
    const std::string text = "velorin-relay: " + _printable_path(request.method) + " " +
                             _printable_path(request.path) + line;
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace velorin::relay
