// SPDX-License-Identifier: Apache-2.0
#pragma once

// The connections that the requests of this process keep open, shared by all its threads.
// libcurl's own shared connection cache is not safe for handles used by several threads at once,
// so what is shared here are whole easy handles, each holding at most one connection: a request
// borrows one that is connected to its server, or a new one when none is idle, and gives it back
// when it ends. A request therefore never waits for another, however long a server holds that one.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velorin::detail {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// "scheme://host:port" of an http or https URL, in lower case and with the port spelled out: the
// requests that may use one connection. Empty for any other URL.
std::string connection_origin(std::string_view url);

class ConnectionPool {
  public:
    // Idle connections kept per origin, beyond what its busiest moment needs no more; the most
    // recently used go out first, so the others age and close when fewer are needed.
    static constexpr std::size_t IDLE_PER_ORIGIN = 8;
    // Below the 60 s after which the project's relay sheds an idle connection, so that the
    // client, not the server, closes a connection it no longer needs.
    static constexpr std::chrono::seconds IDLE_LIMIT{50};

    // An idle handle connected to `origin`, or a new handle when there is none (or no origin).
    // Throws HttpError when no handle can be made.
    EasyHandle take(const std::string& origin);
    // Keeps `handle` for the next request to `origin` when it still holds its connection (an
    // error, a cut answer or an abandoned request closes it), else closes it. Its options are
    // reset first: none of them may point into the finished request.
    void give_back(EasyHandle handle, const std::string& origin);
    // Closes every idle connection; borrowed handles are kept as they come back.
    void close_idle();

  private:
    struct Idle {
        EasyHandle handle;
        std::chrono::steady_clock::time_point since;
    };
    // Moves every handle idle for longer than IDLE_LIMIT into `closing`.
    void _take_expired(std::chrono::steady_clock::time_point now, std::vector<EasyHandle>& closing);

    std::mutex mutex_;
    std::map<std::string, std::vector<Idle>> idle_;  // per origin, most recently used last
};

// The process's pool: made once and never destroyed, since detached threads may still give
// handles back while the process exits.
ConnectionPool& connection_pool();

}  // namespace velorin::detail
