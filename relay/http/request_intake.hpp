// SPDX-License-Identifier: Apache-2.0
#pragma once

// A request's headers, taken in: every check that needs no body (sizes, framing, route, the
// route's own early refusal) runs here, before one body byte is read.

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
    const Route* route = nullptr;     // set when there is no refusal
    Request request;                  // everything but the body
};

// `content_length` is the parsed declared length, if the request gave one.
Intake take_in(const Router& router, const boost::beast::http::request_header<>& head,
               std::optional<std::uint64_t> content_length, const HttpLimits& limits,
               std::string client_address);

// Splits "a=1&b=%20x" into decoded pairs ("+" is a blank); nothing when an escape is broken.
std::optional<Fields> parse_query(std::string_view query);
// Decodes %XX escapes; nothing when one is broken.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

}  // namespace velorin::relay::http
