// SPDX-License-Identifier: Apache-2.0
#include "velorin/net/http_pool.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>

#include "velorin/common/errors.hpp"
#include "velorin/net/http.hpp"

namespace velorin::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Lends whole libcurl easy handles to requests by origin and takes them back, so that a later
// request can go out on a connection already open. connection_origin makes the key; take pops an
// idle handle or creates one, and give_back, called with the same origin, frees the place and
// wakes the first waiter. Ordinary requests line up per server in a queue of condition variables,
// while long polls skip it and are not counted. mutex_ guards the map, the idle lists and the
// queues; handles leave the lists under it but are closed once it is released.
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of a parsed URL, or empty when it has none.
std::string _url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) {
        return {};
    }
    // libcurl allocated the text, so it goes back through curl_free, and only after the copy is
    // taken.
    std::string copy(text);
    curl_free(text);
    return copy;
}

std::string _lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::string connection_origin(std::string_view url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    const std::string text(url);
    // An address without a scheme is guessed as libcurl guesses it when it sends the request.
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) {
        return {};
    }
    const std::string scheme = _lower(_url_part(parsed.get(), CURLUPART_SCHEME));
    const std::string host = _lower(_url_part(parsed.get(), CURLUPART_HOST));
    // With CURLU_DEFAULT_PORT a URL that names no port yields its scheme's own, 443 for https, so
    // both spellings share one origin.
    const std::string port = _url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if ((scheme != "http" && scheme != "https") || host.empty() || port.empty()) {
        return {};
    }
    return scheme + "://" + host + ":" + port;
}

ConnectionPool::Loan ConnectionPool::take(const std::string& origin, bool long_poll,
                                          const std::function<bool()>& abandon) {
    std::vector<EasyHandle> closing;  // closed after the lock is let go
    Loan loan;
    loan.long_poll = long_poll;
    if (!origin.empty()) {
        std::unique_lock lock(mutex_);
        // The sweep comes before the lookup: it erases unused servers, which could leave an
        // earlier reference dangling, and it keeps expired handles from being lent.
        _drop_idle(Clock::now(), false, closing);
        Server& server = servers_[origin];
        if (!long_poll) {
            loan = _take_in_turn(server, lock, abandon);
        } else if (!server.polls_idle.empty()) {
            loan.handle = server.polls_idle.take_newest();
        } else if (!server.idle.empty()) {
            // The one idle the longest: the warmest stay for requests that move data.
            loan.handle = server.idle.take_oldest();
        } else if (server.unused()) {
            // A poll is not counted, so nothing needs this entry now; give_back makes it again if
            // the handle comes home.
            servers_.erase(origin);
        }
    }
    if (!loan.handle) {
        loan.handle.reset(curl_easy_init());
        if (!loan.handle) {
            // An ordinary request already holds a place in under_way, so the empty loan goes back
            // to free it and wake the next waiter.
            give_back(std::move(loan), origin, false);
            throw HttpError("could not create an HTTP handle");
        }
    }
    return loan;
}

ConnectionPool::Loan ConnectionPool::_take_in_turn(Server& server,
                                                   std::unique_lock<std::mutex>& lock,
                                                   const std::function<bool()>& abandon) {
    std::condition_variable my_turn;
    server.queue.push_back(&my_turn);
    // For a wait that ends without a connection. The entry must go before my_turn is destroyed,
    // and since a wake-up may already have been spent on it, the new first is checked.
    const auto leave_the_queue = [&] {
        server.queue.erase(std::find(server.queue.begin(), server.queue.end(), &my_turn));
        _wake_the_first(server);
    };
    auto ask_at = Clock::now() + std::chrono::seconds(1);
    // The test precedes each wait, so a request that finds a free place does not sleep, and a
    // spurious wake-up only repeats the test.
    while (!_may_go(server, &my_turn)) {
        if (!abandon) {
            my_turn.wait(lock);
            continue;
        }
        my_turn.wait_until(lock, ask_at);
        if (Clock::now() < ask_at) {
            continue;
        }
        ask_at = Clock::now() + std::chrono::seconds(1);
        // Asked without the lock: the asker may take locks of its own around its requests.
        bool give_up = false;
        // The reference to server outlives the unlocked stretch: the queued entry keeps unused()
        // false, so no sweep erases it.
        lock.unlock();
        try {
            give_up = abandon();
        } catch (...) {
            lock.lock();
            leave_the_queue();
            throw;
        }
        lock.lock();
        if (give_up) {
            leave_the_queue();
            throw HttpError("abandoned while waiting for a connection");
        }
    }
    server.queue.pop_front();
    ++server.under_way;
    Loan loan;
    if (!server.idle.empty()) {
        loan.handle = server.idle.take_newest();
    } else if (!server.polls_idle.empty()) {
        // A poll's idle connection rather than a new one; the next poll opens its own if need be.
        loan.handle = server.polls_idle.take_newest();
    }
    // Two handles coming back in quick succession both notify the same front waiter, so it has to
    // pass the second chance on.
    _wake_the_first(server);  // the next in turn may go as well
    return loan;
}

bool ConnectionPool::_may_go(const Server& server, const std::condition_variable* turn) const {
    // An idle handle lets the first go even at the limit: with size_ 2, two under way and one idle
    // poll handle, a third request starts. The queue must not be empty here, as front() needs an
    // entry.
    return server.queue.front() == turn &&
           (!server.idle.empty() || !server.polls_idle.empty() || server.under_way < size_);
}

void ConnectionPool::_wake_the_first(Server& server) {
    if (!server.queue.empty() && _may_go(server, server.queue.front())) {
        server.queue.front()->notify_one();
    }
}

void ConnectionPool::give_back(Loan loan, const std::string& origin, bool reusable) {
    bool connected = false;
    if (loan.handle) {
        curl_socket_t socket = CURL_SOCKET_BAD;
        connected =
            reusable && !origin.empty() &&
            curl_easy_getinfo(loan.handle.get(), CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
            socket != CURL_SOCKET_BAD;
        // Keeps the connection; drops every option, pointers into the finished request among them.
        curl_easy_reset(loan.handle.get());
    }
    std::vector<EasyHandle> closing;  // closed after the lock is let go
    if (!connected && loan.handle) {
        closing.push_back(std::move(loan.handle));
    }
    if (origin.empty()) {
        return;
    }
    const std::lock_guard lock(mutex_);
    // Read under the lock, so that the times in each idle list never run backwards; drop relies on
    // that order.
    const auto now = Clock::now();
    Server& server = servers_[origin];
    if (!loan.long_poll) {
        --server.under_way;  // first: nothing may keep a request's place taken
    }
    if (connected) {
        (loan.long_poll ? server.polls_idle : server.idle)
            .keep(std::move(loan.handle), size_, now, closing);
    }
    _wake_the_first(server);
    // Last, because the sweep may erase this very server and leave the reference dangling. The
    // handle just kept has age zero and stays.
    _drop_idle(now, false, closing);
}

void ConnectionPool::close_idle() {
    std::vector<EasyHandle> closing;  // closed after the lock is let go
    const std::lock_guard lock(mutex_);
    _drop_idle(Clock::now(), true, closing);
}

void ConnectionPool::resize(std::size_t size) {
    const std::lock_guard lock(mutex_);
    // With a size of zero and no idle handle, under_way < size_ could not hold and ordinary
    // requests would wait forever.
    size_ = std::max<std::size_t>(size, 1);
    for (auto& [origin, server] : servers_) {
        _wake_the_first(server);  // a larger pool lets waiting requests go
    }
}

void ConnectionPool::_drop_idle(Clock::time_point now, bool all, std::vector<EasyHandle>& closing) {
    for (auto server = servers_.begin(); server != servers_.end();) {
        server->second.idle.drop(now, all, closing);
        server->second.polls_idle.drop(now, all, closing);
        server = server->second.unused() ? servers_.erase(server) : std::next(server);
    }
}

EasyHandle ConnectionPool::IdleList::take_newest() {
    // The list must not be empty, since back() would then be undefined; callers test empty()
    // first.
    EasyHandle handle = std::move(kept_.back().handle);
    kept_.pop_back();
    return handle;
}

EasyHandle ConnectionPool::IdleList::take_oldest() {
    EasyHandle handle = std::move(kept_.front().handle);
    kept_.erase(kept_.begin());
    return handle;
}

void ConnectionPool::IdleList::keep(EasyHandle handle, std::size_t cap, Clock::time_point now,
                                    std::vector<EasyHandle>& closing) {
    // With a cap of 8 and 8 kept, the oldest leaves and the new one takes its place.
    if (kept_.size() >= cap) {
        closing.push_back(take_oldest());
    }
    kept_.push_back({std::move(handle), now});
}

void ConnectionPool::IdleList::drop(Clock::time_point now, bool all,
                                    std::vector<EasyHandle>& closing) {
    // Oldest first: the expired ones are a prefix.
    const auto first_kept =
        all ? kept_.end() : std::find_if(kept_.begin(), kept_.end(), [now](const Idle& idle) {
            return now - idle.since <= IDLE_LIMIT;
        });
    for (auto dropped = kept_.begin(); dropped != first_kept; ++dropped) {
        closing.push_back(std::move(dropped->handle));
    }
    kept_.erase(kept_.begin(), first_kept);
}

ConnectionPool& connection_pool() {
    // Deliberately never freed, see above.
    static ConnectionPool* pool = new ConnectionPool(HTTP_CONNECTIONS_PER_SERVER);
    return *pool;
}

}  // namespace velorin::detail
