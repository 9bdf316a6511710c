// SPDX-License-Identifier: Apache-2.0
#pragma once

// The connections that the requests of this process keep open, shared by all its threads.
// libcurl's own shared connection cache is not safe for handles used by several threads at once,
// so what is shared here are whole easy handles, each holding at most one connection to its
// server: a request borrows one and gives it back when it ends.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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
    // Below the 60 s after which the project's relay sheds an idle connection, so that the
    // client, not the server, closes a connection it no longer needs.
    static constexpr std::chrono::seconds IDLE_LIMIT{50};

    struct Loan {
        EasyHandle handle;
        bool long_poll = false;
    };

    // `size`: requests to one origin under way at once before the next waits (long polls
    // aside), and idle connections kept per origin for each kind of request.
    explicit ConnectionPool(std::size_t size) : size_(std::max<std::size_t>(size, 1)) {}

    // A handle for a request to `origin`: the most recently used idle one, or a new one while
    // fewer than `size` requests to that origin are under way; otherwise the request waits, in
    // turn, for one to come back, asking `abandon` (when set) about once a second and throwing
    // HttpError when it says so. A long poll never waits: it gets the handle an earlier long poll
    // left, else the one idle the longest, else a new one beyond `size`. A request without an
    // origin gets a new handle. Throws HttpError when no handle can be made.
    Loan take(const std::string& origin, bool long_poll, const std::function<bool()>& abandon);
    // Keeps the handle for the next request to `origin` when it still holds its connection (an
    // error, a cut answer or an abandoned request closes it) and `reusable` (its connection may
    // lead elsewhere after a redirect), else closes it. Its options are reset first: none of
    // them may point into the finished request.
    void give_back(Loan loan, const std::string& origin, bool reusable);
    // Closes every idle connection; borrowed handles are kept as they come back.
    void close_idle();
    // A new `size` (at least 1); requests under way keep their handles.
    void resize(std::size_t size);

  private:
    // Idle handles, most recently used last.
    class IdleList {
      public:
        bool empty() const { return kept_.empty(); }
        EasyHandle take_newest();
        EasyHandle take_oldest();
        // Keeps `handle`; beyond `cap` the oldest goes to `closing`.
        void keep(EasyHandle handle, std::size_t cap, std::chrono::steady_clock::time_point now,
                  std::vector<EasyHandle>& closing);
        // Moves every handle idle for longer than IDLE_LIMIT, or with `all` every one, into
        // `closing`.
        void drop(std::chrono::steady_clock::time_point now, bool all,
                  std::vector<EasyHandle>& closing);

      private:
        struct Idle {
            EasyHandle handle;
            std::chrono::steady_clock::time_point since;
        };
        std::vector<Idle> kept_;
    };

    struct Server {
        IdleList idle;
        // Kept apart for the next long poll, so that a poll, which holds its connection for long,
        // does not take one away from the other requests each time it goes out.
        IdleList polls_idle;
        std::size_t under_way = 0;  // requests other than long polls
        // The waiting requests, oldest first, each woken alone when its turn comes: a receiver
        // may start thousands of small downloads at once.
        std::deque<std::condition_variable*> queue;
        bool unused() const {
            return idle.empty() && polls_idle.empty() && under_way == 0 && queue.empty();
        }
    };

    Loan _take_in_turn(Server& server, std::unique_lock<std::mutex>& lock,
                       const std::function<bool()>& abandon);
    // Whether the request waiting on `turn` is the first and a handle is free for it.
    bool _may_go(const Server& server, const std::condition_variable* turn) const;
    void _wake_the_first(Server& server);
    // Moves the expired idle handles, or with `all` every idle one, into `closing`, and forgets
    // the servers left unused.
    void _drop_idle(std::chrono::steady_clock::time_point now, bool all,
                    std::vector<EasyHandle>& closing);

    std::mutex mutex_;
    std::size_t size_;
    std::map<std::string, Server> servers_;
};

// The process's pool, of HTTP_CONNECTIONS_PER_SERVER: made once and never destroyed, since
// detached threads may still give handles back while the process exits.
ConnectionPool& connection_pool();

}  // namespace velorin::detail
