// SPDX-License-Identifier: Apache-2.0
#include "support/tampering_relay.hpp"

#include <regex>
#include <stdexcept>

#include "velorin/net/http.hpp"

namespace velorin::testing {

// Forwards each GET, POST and DELETE to the relay at target_ through one shared handler and hands
// back its status and body. The handler runs on the server's threads while a test calls
// ignore_after() and polls(), so what they share is atomic. The constructor returns only once the
// server is running, and the destructor stops it before joining the listening thread.
TamperingRelay::TamperingRelay(std::string target) : target_(std::move(target)) {
    const auto pass_on = [this](const httplib::Request& request, httplib::Response& response) {
        std::string path = request.target;
        if (request.method == "GET" && path.find("/messages?") != std::string::npos) {
            ++polls_;
            // A poll with after=57 goes on as after=0; the rest of the query stays as sent.
            if (ignore_after_)
                path = std::regex_replace(path, std::regex("after=[0-9]+"), "after=0");
        }
        HttpRequest forwarded;
        forwarded.method = request.method;
        forwarded.url = target_ + path;
        // Headers such as Host and Content-Length describe the client's connection to this server,
        // so they are left behind.
        for (const auto& [name, value] : request.headers) {
            if (name.rfind("X-Velorin-", 0) == 0 || name == "Content-Type" || name == "Accept" ||
                name == "User-Agent")
                forwarded.headers.emplace_back(name, value);
        }
        forwarded.body = as_bytes(request.body);
        forwarded.timeout_seconds = 10.0;
        forwarded.max_response_bytes = 64 * 1024 * 1024;
        try {
            const HttpResponse answer = http_request(forwarded);
            response.status = static_cast<int>(answer.status);
            // The content type follows from the request, not from the relay's answer.
            response.set_content(
                std::string(as_text(answer.body)),
                path.find("/chunks/") != std::string::npos && request.method == "GET"
                    ? "application/octet-stream"
                    : "application/json");
        } catch (const std::exception& error) {
            response.status = 502;
            response.set_content(error.what(), "text/plain");
        }
    };
    server_.Get(".*", pass_on);
    server_.Post(".*", pass_on);
    server_.Delete(".*", pass_on);
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing on a server that is not running yet, and the destructor's join would
    // then hang.
    while (!server_.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TamperingRelay::~TamperingRelay() {
    server_.stop();
    thread_.join();
}

}  // namespace velorin::testing
