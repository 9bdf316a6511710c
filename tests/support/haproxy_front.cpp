// SPDX-License-Identifier: Apache-2.0
#include "support/haproxy_front.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/free_port.hpp"

namespace velorin::testing {
namespace {

// Starts HAProxy in front of two relays and reads its counters. The constructor picks ports,
// writes a small extra configuration for the stats socket, launches the process and polls /health
// through the front until it answers. Afterwards stats() sends a command to the stats socket and
// turns the matching CSV row into a map keyed by column name.
std::string _host_port(const std::string& url) {
    return url.substr(url.find("://") + 3);
}

std::vector<std::string> _fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    // Empty fields between commas are kept, so "a,,b" gives "a", "" and "b" and the values stay
    // lined up with the column names.
    for (std::string field; std::getline(in, field, ',');) {
        fields.push_back(field);
    }
    return fields;
}

// What HAProxy's stats socket answers to `command`; empty when it cannot be reached.
std::string _ask_stats_socket(int port, const std::string& command) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return {};
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Limits each recv to five seconds, so a silent peer cannot block the test for good.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, command.data(), command.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(command.size())) {
        char buffer[16 * 1024];
        // HAProxy closes the connection after its answer, which makes recv return 0 and ends the
        // loop. A timeout or an error ends it too, with whatever was read so far.
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace

HaproxyFront::HaproxyFront(const std::string& relay_1, const std::string& relay_2) {
    // Another program can take a port between the moment it is found free and HAProxy's bind, so
    // every attempt picks two new ones.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string front = "127.0.0.1:" + std::to_string(free_loopback_port());
        stats_port_ = free_loopback_port();
        const std::string stats_file = (folder_.path() / "stats.cfg").string();
        std::ofstream(stats_file) << "global\n"
                                  << "    stats socket ipv4@127.0.0.1:" << stats_port_
                                  << " level user\n";
        // The -db option keeps HAProxy in the foreground, so the child process is the proxy itself
        // and not a launcher that exits.
        process_ = std::make_unique<ChildProcess>(
            "/usr/sbin/haproxy",
            std::vector<std::string>{"-db", "-f", VELORIN_HAPROXY_EXAMPLE, "-f", stats_file},
            std::map<std::string, std::string>{{"VELORIN_FRONT", front},
                                               {"VELORIN_RELAY_1", _host_port(relay_1)},
                                               {"VELORIN_RELAY_2", _host_port(relay_2)}});
        url_ = "http://" + front;
        if (_answers()) {
            return;
        }
    }
    throw std::runtime_error("haproxy did not start");
}

bool HaproxyFront::_answers() const {
    httplib::Client client(url_);
    // With a 50 ms sleep after each failed try, HAProxy gets at least about five seconds to start.
    for (int i = 0; i < 100; ++i) {
        const auto result = client.Get("/health");
        if (result && result->status == 200) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::map<std::string, std::string> HaproxyFront::stats(const std::string& proxy,
                                                       const std::string& server) const {
    std::istringstream lines(_ask_stats_socket(stats_port_, "show stat\n"));
    std::string header;
    std::getline(lines, header);
    // The header line starts with "# ", which is cut off so that the first key is "pxname" and not
    // "# pxname".
    const std::vector<std::string> names = _fields(header.substr(header.find_first_not_of("# ")));
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> values = _fields(line);
        // The first two columns name the proxy and the server. The size check skips the blank line
        // that ends the output.
        if (values.size() >= 2 && values[0] == proxy && values[1] == server) {
            std::map<std::string, std::string> row;
            for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
                row[names[i]] = values[i];
            }
            return row;
        }
    }
    return {};
}

}  // namespace velorin::testing
