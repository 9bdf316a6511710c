// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velorin/common/encoding.hpp"
#include "velorin/common/errors.hpp"

namespace velorin {

// A URL query value in application/x-www-form-urlencoded form: ASCII letters, digits and "-._~"
// stay, a space is "+", every other byte is "%XX" (upper-case hex).
std::string form_url_encode(std::string_view text);

inline constexpr std::size_t DEFAULT_MAX_RESPONSE_BYTES = 8 * 1024 * 1024;
// Requests of the process to one server under way at once, each on a connection of its own,
// before the next waits for one of them to end (long polls aside, see http_request); as many
// idle connections stay open per server. See also http_set_connections_per_server.
inline constexpr std::size_t HTTP_CONNECTIONS_PER_SERVER = 8;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";  // "GET", "POST", "DELETE", ...
    std::string url;
    // Sent in this order and nothing else of the caller's kind: no default Accept, no
    // form Content-Type, never "Expect: 100-continue".
    HttpHeaders headers;
    // Not copied: must stay valid for the whole call.
    ByteView body;
    // Bounds connecting and each wait for data, not the whole request; data that keeps moving
    // slower than 1 KiB per second for this long fails the request as well.
    double timeout_seconds = 20.0;
    // Applies to the final answer; the bodies of followed redirects are dropped unread.
    std::size_t max_response_bytes = DEFAULT_MAX_RESPONSE_BYTES;
    // Redirects followed before the answer counts as final; 0 returns a redirect as the answer.
    // Only to http and https, and never back to http once an https address was reached. A POST
    // becomes a GET without body after 301, 302 and 303, and stays a POST after 307 and 308.
    int max_redirects = 0;
    // When set, a longer answer is no failure: its first max_response_bytes bytes come back with
    // HttpResponse::cut set, and the connection is closed.
    bool cut_at_max_response = false;
    // Asked about once a second while the request waits; true abandons it (an HttpError). For
    // answers a server holds on purpose, so that the asker need not wait them out.
    std::function<bool()> abandon;
    // The server may hold the answer until it has news, for as long as the request allows (a long
    // poll). Such a request never waits for one of the server's connections: it would keep it from
    // the others for that long.
    bool long_poll = false;
};

struct HttpResponse {
    long status = 0;  // every status is returned, error statuses included
    Bytes body;
    long new_connections = 0;  // connections opened for this request (0 when one was reused)
    bool cut = false;          // the body stops at max_response_bytes; the rest was not read
    // The answer's `Retry-After` in seconds (0: none, or a date rather than seconds).
    double retry_after_seconds = 0.0;
};

// Sends one request and returns its answer. Safe from any number of threads at once. The
// requests of the process to one server (scheme, host and port) share a pool of kept-alive
// connections, whichever thread sends them: a request takes the most recently used idle one,
// or opens a new one while fewer than HTTP_CONNECTIONS_PER_SERVER requests to that server are
// under way, or else waits in turn for one to come back (asking `abandon` meanwhile). A long poll
// takes the connection an earlier long poll left, or an idle one, or opens one of its own. A new
// TLS connection resumes the session of an earlier one; an idle connection is closed after 50 s.
// HTTPS verifies the certificate and host name against the system's trusted roots plus the PEM
// bundle named by VELORIN_CA_FILE. Redirects are followed only as `max_redirects` allows. Throws
// HttpError when no answer arrives, and when a redirect is refused or one too many. The answer's
// body is read into `storage` (emptied first): a caller that hands back an earlier answer's body
// reuses its memory.
HttpResponse http_request(const HttpRequest& request, Bytes storage = {});

// Changes HTTP_CONNECTIONS_PER_SERVER for this process (at least 1), for a program that stands in
// for many clients at once, such as a load benchmark; a real client keeps the default.
void http_set_connections_per_server(std::size_t connections);

// Closes every idle kept connection of the process; requests under way keep theirs until they
// end. A server that is stopping waits for its idle keep-alive clients, so tests call this first.
void http_close_idle_connections();

}  // namespace velorin
