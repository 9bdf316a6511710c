// SPDX-License-Identifier: Apache-2.0
#include "velorin/net/http_pool.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>

#include "velorin/common/errors.hpp"

namespace velorin::detail {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of a parsed URL, or empty when it has none.
std::string _url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) {
        return {};
    }
    std::string copy(text);
    curl_free(text);
    return copy;
}

std::string _lower(std::string text) {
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
    const std::string port = _url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if ((scheme != "http" && scheme != "https") || host.empty() || port.empty()) {
        return {};
    }
    return scheme + "://" + host + ":" + port;
}

EasyHandle ConnectionPool::take(const std::string& origin) {
    std::vector<EasyHandle> closing;
    EasyHandle handle;
    {
        const std::lock_guard lock(mutex_);
        _take_expired(std::chrono::steady_clock::now(), closing);
        const auto found = origin.empty() ? idle_.end() : idle_.find(origin);
        if (found != idle_.end()) {
            handle = std::move(found->second.back().handle);
            found->second.pop_back();
            if (found->second.empty()) {
                idle_.erase(found);
            }
        }
    }
    if (!handle) {
        handle.reset(curl_easy_init());
        if (!handle) {
            throw HttpError("could not create an HTTP handle");
        }
    }
    return handle;
}

void ConnectionPool::give_back(EasyHandle handle, const std::string& origin) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    const bool connected =
        !origin.empty() &&
        curl_easy_getinfo(handle.get(), CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
        socket != CURL_SOCKET_BAD;
    // Keeps the connection; drops every option, pointers into the finished request among them.
    curl_easy_reset(handle.get());
    std::vector<EasyHandle> closing;
    if (!connected) {
        closing.push_back(std::move(handle));
    }
    {
        const std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        _take_expired(now, closing);
        if (connected) {
            std::vector<Idle>& kept = idle_[origin];
            if (kept.size() >= IDLE_PER_ORIGIN) {
                closing.push_back(std::move(kept.front().handle));
                kept.erase(kept.begin());
            }
            kept.push_back({std::move(handle), now});
        }
    }
    // `closing` closes its connections here, outside the lock.
}

void ConnectionPool::close_idle() {
    std::map<std::string, std::vector<Idle>> closing;
    {
        const std::lock_guard lock(mutex_);
        closing.swap(idle_);
    }
}

void ConnectionPool::_take_expired(std::chrono::steady_clock::time_point now,
                                   std::vector<EasyHandle>& closing) {
    for (auto origin = idle_.begin(); origin != idle_.end();) {
        std::vector<Idle>& kept = origin->second;
        // Oldest first: the expired ones are a prefix.
        const auto fresh = std::find_if(kept.begin(), kept.end(), [now](const Idle& idle) {
            return now - idle.since <= IDLE_LIMIT;
        });
        for (auto expired = kept.begin(); expired != fresh; ++expired) {
            closing.push_back(std::move(expired->handle));
        }
        kept.erase(kept.begin(), fresh);
        origin = kept.empty() ? idle_.erase(origin) : std::next(origin);
    }
}

ConnectionPool& connection_pool() {
    static ConnectionPool* pool = new ConnectionPool();  // deliberately never freed, see above
    return *pool;
}

}  // namespace velorin::detail
