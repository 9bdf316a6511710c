// SPDX-License-Identifier: Apache-2.0
#pragma once

// A request's headers, taken in: every check that needs no body (sizes, framing, route) runs
// here, and the route's own early refusal (admission) right after, before one body byte is read.

#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "relay/http/limits.hpp"
#include "relay/http/message.hpp"
#include "relay/http/router.hpp"

namespace velorin::relay::http {

struct Intake {
    std::optional<Response> refusal;  // answer it and close: the body stays unread
    const Route* route = nullptr;     // set once the path found its route
    Request request;                  // everything but the body
};

// `content_length` is the parsed declared length, if the request gave one. Leaves out the
// route's admission, which may have to wait on a store.
Intake take_in(const Router& router, const boost::beast::http::request_header<>& head,
               std::optional<std::uint64_t> content_length, const HttpLimits& limits,
               std::string client_address);

// The route's own check of a request taken in; a refusal closes the connection.
std::optional<Response> admit_request(const Route& route, const Request& request);

// True when a header line continues on the next (a line break followed by a blank or tab): an
// obsolete folding that parsers unfold in different ways, so the request is refused.
bool has_folded_line(std::string_view head);

// Splits "a=1&b=%20x" into decoded pairs ("+" is a blank); nothing when an escape is broken.
std::optional<Fields> parse_query(std::string_view query);
// Decodes %XX escapes; nothing when one is broken.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

}  // namespace velorin::relay::http
