// SPDX-License-Identifier: Apache-2.0
#include "velorin/net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "velorin/net/http_pool.hpp"
#include "velorin/net/http_trust.hpp"

namespace velorin {
namespace {

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Process-wide libcurl state. It is made once and never destroyed, because detached threads may
// still be inside a request while the process exits. The share handle carries the DNS and TLS
// session caches, so that a new connection resumes the TLS session of an earlier one; the
// connections themselves stay with the pooled easy handles (http_pool.hpp), since libcurl's
// shared connection cache is not safe across concurrent threads.
class CurlGlobal {
  public:
    CurlGlobal() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            return;
        }
        share_ = curl_share_init();
        if (share_ == nullptr) {
            return;
        }
        // Without its locks the share handle is unsafe across threads: then there is none.
        const bool shared =
            curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlGlobal::_lock) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlGlobal::_unlock) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
        if (!shared) {
            curl_share_cleanup(share_);
            share_ = nullptr;
        }
    }

    CURLSH* share() const { return share_; }

  private:
    static void _lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<CurlGlobal*>(user)->locks_[data].lock();
    }
    static void _unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<CurlGlobal*>(user)->locks_[data].unlock();
    }

    CURLSH* share_ = nullptr;
    std::mutex locks_[CURL_LOCK_DATA_LAST];
};

const CurlGlobal& _global() {
    static const CurlGlobal* global = new CurlGlobal();  // deliberately never freed, see CurlGlobal
    return *global;
}

// The pooled handle of one request, given back when the request ends, however it ends. A request
// that was redirected may hold a connection to another server than it was taken for: its handle
// is closed rather than kept under the wrong server.
class BorrowedHandle {
  public:
    explicit BorrowedHandle(const HttpRequest& request)
        : origin_(detail::connection_origin(request.url)),
          loan_(detail::connection_pool().take(origin_, request.long_poll, request.abandon)) {}
    ~BorrowedHandle() {
        long redirects = 0;
        const bool reusable = curl_easy_getinfo(loan_.handle.get(), CURLINFO_REDIRECT_COUNT,
                                                &redirects) == CURLE_OK &&
                              redirects == 0;
        try {
            detail::connection_pool().give_back(std::move(loan_), origin_, reusable);
        } catch (const std::bad_alloc&) {
            // Not kept: the handle closes as it goes.
        }
    }
    BorrowedHandle(const BorrowedHandle&) = delete;
    BorrowedHandle& operator=(const BorrowedHandle&) = delete;

    CURL* get() const { return loan_.handle.get(); }

  private:
    const std::string origin_;
    detail::ConnectionPool::Loan loan_;
};

bool _iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool _is_https(std::string_view url) {
    return url.size() >= 8 && _iequals(url.substr(0, 8), "https://");
}

void _append_header(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
        throw HttpError("out of memory building request headers");
    }
    list.release();
    list.reset(grown);
}

HeaderList _build_headers(const HttpHeaders& headers, bool has_body) {
    HeaderList list;
    bool has_accept = false;
    bool has_content_type = false;
    for (const auto& [name, value] : headers) {
        if (name.empty() || name.find_first_of(":\r\n", 0) != std::string::npos ||
            value.find_first_of("\r\n", 0) != std::string::npos ||
            name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
            throw HttpError("invalid request header");
        }
        has_accept = has_accept || _iequals(name, "Accept");
        has_content_type = has_content_type || _iequals(name, "Content-Type");
        // "Name;" is libcurl's way of sending a header with an empty value.
        _append_header(list, value.empty() ? name + ";" : name + ": " + value);
    }
    // "Name:" removes a header that libcurl would add on its own.
    if (!has_accept) {
        _append_header(list, "Accept:");
    }
    if (has_body && !has_content_type) {
        _append_header(list, "Content-Type:");
    }
    // A 1 MiB body would otherwise wait for a "100 Continue" that some servers never send.
    _append_header(list, "Expect:");
    return list;
}

struct BodySink {
    CURL* handle;
    Bytes* body;
    std::size_t cap;
    bool cut_allowed;
    bool sized = false;
    bool too_large = false;
    bool cut = false;
};

std::size_t _write_body(char* data, std::size_t, std::size_t size, void* user) {
    auto& sink = *static_cast<BodySink*>(user);
    if (!sink.sized) {
        sink.sized = true;
        curl_off_t length = -1;
        if (curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                CURLE_OK &&
            length > 0) {
            if (static_cast<std::uint64_t>(length) > sink.cap && !sink.cut_allowed) {
                sink.too_large = true;
                return 0;
            }
            sink.body->reserve(std::min(static_cast<std::size_t>(length), sink.cap));
        }
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    const std::size_t room = sink.cap - sink.body->size();
    if (size > room) {
        if (sink.cut_allowed) {
            sink.body->insert(sink.body->end(), bytes, bytes + room);
            sink.cut = true;
        } else {
            sink.too_large = true;
        }
        return 0;  // ends the transfer; libcurl closes the connection it leaves half read
    }
    sink.body->insert(sink.body->end(), bytes, bytes + size);
    return size;
}

std::string _failure_text(CURLcode code, const char* error_buffer) {
    std::string text = curl_easy_strerror(code);
    const std::string detail = error_buffer;
    if (detail.empty()) {
        return text;
    }
    if (detail.find(text) != std::string::npos) {
        return detail;
    }
    return text + " (" + detail + ")";
}

template <typename T>
void _set(CURL* handle, CURLoption option, T value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
        throw HttpError("unsupported HTTP client option");
    }
}

// Watches the addresses of a request that follows redirects: each hop is about to be sent once
// its connection stands, and a hop to http after one to https is stopped before it is sent.
struct RedirectGuard {
    CURL* handle;
    bool reached_https = false;
    bool downgraded = false;
};

#if LIBCURL_VERSION_NUM >= 0x075500
int _check_hop(void* user, char*, char*, int, int) {
    auto& guard = *static_cast<RedirectGuard*>(user);
    char* scheme = nullptr;
    if (curl_easy_getinfo(guard.handle, CURLINFO_SCHEME, &scheme) != CURLE_OK ||
        scheme == nullptr) {
        guard.downgraded = true;
        return CURL_PREREQFUNC_ABORT;
    }
    if (_iequals(scheme, "https")) {
        guard.reached_https = true;
    } else if (guard.reached_https) {
        guard.downgraded = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}
#endif

void _configure_redirects(CURL* handle, const HttpRequest& request, RedirectGuard& guard) {
    if (request.max_redirects <= 0) {
        _set(handle, CURLOPT_FOLLOWLOCATION, 0L);
        return;
    }
    _set(handle, CURLOPT_FOLLOWLOCATION, 1L);
    _set(handle, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    const bool secure = _is_https(request.url);
#if LIBCURL_VERSION_NUM >= 0x075500
    _set(handle, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    // From a plain address a redirect may lead to https and then back; the guard stops that.
    _set(handle, CURLOPT_PREREQFUNCTION, &_check_hop);
    _set(handle, CURLOPT_PREREQDATA, &guard);
#else
    // Without the per-hop guard a plain address may move only to plain addresses.
    (void)guard;
    _set(handle, CURLOPT_REDIR_PROTOCOLS,
         static_cast<long>(secure ? CURLPROTO_HTTPS : CURLPROTO_HTTP));
#endif
}

// The text of a failed request; a refused redirect says so rather than naming libcurl's reason.
std::string _request_failure(CURL* handle, CURLcode code, const char* error_buffer,
                             const HttpRequest& request, const RedirectGuard& guard) {
    long redirects = 0;
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &redirects) != CURLE_OK) {
        redirects = 0;
    }
    if (code == CURLE_TOO_MANY_REDIRECTS) {
        return "more than " + std::to_string(request.max_redirects) + " redirects";
    }
    if (guard.downgraded) {
        return "refused a redirect from https to http";
    }
    if (code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) {
        return std::string("refused a redirect to an address that is not ") +
               (_is_https(request.url) ? "https" : "http or https");
    }
    return _failure_text(code, error_buffer);
}

int _ask_abandon(void* abandon, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return (*static_cast<const std::function<bool()>*>(abandon))() ? 1 : 0;
}

}  // namespace

HttpResponse http_request(const HttpRequest& request, Bytes storage) {
    const CurlGlobal& global = _global();
    if (global.share() == nullptr) {
        throw HttpError("the HTTP client could not be initialised");
    }
    const BorrowedHandle borrowed(request);
    CURL* handle = borrowed.get();

    HttpResponse response;
    storage.clear();
    response.body = std::move(storage);
    BodySink sink{handle, &response.body, request.max_response_bytes, request.cut_at_max_response};
    char error_buffer[CURL_ERROR_SIZE] = {};
    const bool has_body = request.method == "POST" || !request.body.empty();
    HeaderList headers = _build_headers(request.headers, has_body);

    _set(handle, CURLOPT_SHARE, global.share());
    _set(handle, CURLOPT_URL, request.url.c_str());
    _set(handle, CURLOPT_NOSIGNAL, 1L);
    // A pooled handle holds one connection, to the server it is pooled for.
    _set(handle, CURLOPT_MAXCONNECTS, 1L);
    RedirectGuard guard{handle};
    _configure_redirects(handle, request, guard);
#if LIBCURL_VERSION_NUM >= 0x075500
    _set(handle, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    _set(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    _set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    _set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Only where TLS may come into it: the certificate store is read at its first use, and a
    // plain request that follows no redirect never needs it.
    const bool https = _is_https(request.url);
    if (https || request.max_redirects > 0) {
        configure_trust(handle, https);
    }

    const double timeout = std::max(request.timeout_seconds, 0.001);
    _set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000.0)));
    // Less than 1 KiB per second for `timeout` seconds means the peer stopped answering. A floor
    // of one byte per second would let a server that trickles a byte now and then hold a request
    // for days; 1 KiB per second lies far below any link this client can be used over.
    _set(handle, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    _set(handle, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(timeout))));

    // Large buffers move a 1 MiB chunk in few system calls and TLS records. Only a hint:
    // libcurl refuses a new size while a failed transfer still holds its buffer.
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);

    if (has_body) {
        static const char empty[] = "";
        const char* data =
            request.body.empty() ? empty : reinterpret_cast<const char*>(request.body.data());
        _set(handle, CURLOPT_POSTFIELDS, data);  // not copied
        _set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        if (request.method != "POST") {
            _set(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    } else if (request.method == "GET") {
        _set(handle, CURLOPT_HTTPGET, 1L);
    } else {
        _set(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    _set(handle, CURLOPT_HTTPHEADER, headers.get());
    _set(handle, CURLOPT_WRITEFUNCTION, &_write_body);
    _set(handle, CURLOPT_WRITEDATA, &sink);
    _set(handle, CURLOPT_ERRORBUFFER, error_buffer);
    if (request.abandon) {
        _set(handle, CURLOPT_XFERINFOFUNCTION, &_ask_abandon);
        _set(handle, CURLOPT_XFERINFODATA, &request.abandon);
        _set(handle, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode result = curl_easy_perform(handle);
    if (sink.too_large) {
        throw HttpResponseTooLarge("response body exceeds " +
                                   std::to_string(request.max_response_bytes) + " bytes");
    }
    response.cut = sink.cut;
    if (!response.cut && (result == CURLE_COULDNT_CONNECT || result == CURLE_GOT_NOTHING ||
                          result == CURLE_SEND_ERROR || result == CURLE_RECV_ERROR)) {
        throw HttpConnectionFailed(_request_failure(handle, result, error_buffer, request, guard));
    }
    if (result != CURLE_OK && !response.cut) {
        throw HttpError(_request_failure(handle, result, error_buffer, request, guard));
    }
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status) != CURLE_OK) {
        throw HttpError("the answer carried no HTTP status");
    }
    if (curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &response.new_connections) != CURLE_OK) {
        response.new_connections = 0;
    }
    curl_off_t retry_after = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK &&
        retry_after > 0) {
        response.retry_after_seconds = static_cast<double>(retry_after);
    }
    return response;
}

void http_set_connections_per_server(std::size_t connections) {
    detail::connection_pool().resize(connections);
}

void http_close_idle_connections() {
    detail::connection_pool().close_idle();
}

std::string form_url_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace velorin
