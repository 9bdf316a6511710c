// SPDX-License-Identifier: Apache-2.0
#pragma once

// A plain HTTP server on loopback that records every request and answers as told, for checks
// of the exact bytes and headers a client sends.

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velorin::testing {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query exactly as sent
    httplib::Headers headers;
    std::string body;
    int remote_port = -1;
    bool tls_resumed = false;  // the connection resumed an earlier TLS session

    // Names match in any letter case, because httplib::Headers compares them that way.
    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// The defaults, status 200 with an empty JSON object, are also the answer when no responder is
// set.
struct CannedReply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    httplib::Headers headers{};  // more headers of the answer, such as "Location"
};

class RecordingHttpServer {
  public:
    using Responder = std::function<CannedReply(const RecordedRequest&)>;

    // An idle client connection is closed after `keep_alive_seconds`; short, so that stopping
    // does not wait long for a client that keeps its connection.
    explicit RecordingHttpServer(Responder responder = {}, int keep_alive_seconds = 1)
        : RecordingHttpServer(std::make_unique<httplib::Server>(), std::move(responder),
                              keep_alive_seconds) {}
    // Speaks HTTPS with the given certificate and key files.
    RecordingHttpServer(const std::string& cert_file, const std::string& key_file,
                        Responder responder = {}, int keep_alive_seconds = 1)
        : RecordingHttpServer(
              std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str()),
              std::move(responder), keep_alive_seconds) {
        scheme_ = "https";
    }
    ~RecordingHttpServer() {
        server_->stop();
        thread_.join();
    }
    RecordingHttpServer(const RecordingHttpServer&) = delete;
    RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

    std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

  private:
    RecordingHttpServer(std::unique_ptr<httplib::Server> server, Responder responder,
                        int keep_alive_seconds)
        : server_(std::move(server)), responder_(std::move(responder)) {
        if (!server_->is_valid()) {
            throw std::runtime_error("cannot set up the test server's TLS");
        }
        const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            RecordedRequest recorded{
                request.method,      request.target,
                request.headers,     request.body,
                request.remote_port, request.ssl != nullptr && SSL_session_reused(request.ssl)};
            CannedReply reply;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(recorded);
                if (responder_) {
                    reply = responder_(recorded);
                }
            }
            std::this_thread::sleep_for(reply.delay);
            response.status = reply.status;
            response.headers.insert(reply.headers.begin(), reply.headers.end());
            response.set_content(reply.body, reply.content_type.c_str());
        };
        // A thread for every connection a test keeps busy at once, however few cores there are.
        server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
        server_->set_keep_alive_max_count(1000);
        server_->set_tcp_nodelay(true);
        server_->set_keep_alive_timeout(keep_alive_seconds);
        server_->Get(".*", handler);
        server_->Post(".*", handler);
        server_->Delete(".*", handler);
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            throw std::runtime_error("cannot bind a loopback port");
        }
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

  public:
    void respond_with(Responder responder) {
        // Waits for a responder call in progress. A request already in its delay keeps the reply
        // it was given.
        std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
    }
    void always(CannedReply reply) {
        respond_with([reply](const RecordedRequest&) { return reply; });
    }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    RecordedRequest last_request() const {
        std::lock_guard lock(mutex_);
        if (requests_.empty()) {
            throw std::runtime_error("no request was recorded");
        }
        return requests_.back();
    }
    // Each client connection has its own source port.
    std::size_t connection_count() const {
        std::lock_guard lock(mutex_);
        // The set drops repeats: three requests from port 50000 and one from 50001 count as 2
        // connections. A connection that sent no request is not counted.
        std::set<int> ports;
        for (const auto& request : requests_) {
            ports.insert(request.remote_port);
        }
        return ports.size();
    }

  private:
    std::unique_ptr<httplib::Server> server_;
    std::string scheme_ = "http";
    // Guards responder_ and requests_, which the server's threads and the test share; mutable so
    // the const readers can lock it.
    mutable std::mutex mutex_;
    Responder responder_;
    std::vector<RecordedRequest> requests_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace velorin::testing
