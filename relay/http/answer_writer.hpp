// SPDX-License-Identifier: Apache-2.0
#pragma once

// How an answer goes out: its status line and fields as text, then its body from memory or from
// a file in blocks, over either transport.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "relay/http/message.hpp"
#include "relay/http/transport.hpp"

namespace velorin::relay::http {

struct AnswerFraming {
    unsigned version = 11;  // the request's: 10 or 11
    bool keep_alive = false;
    bool head = false;  // fields only, Content-Length still the body's
};

// The status line and fields, ending with the blank line.
std::string answer_head(const Response& response, const AnswerFraming& framing);

boost::asio::awaitable<boost::system::error_code> write_answer(PlainStream& stream,
                                                               const Response& response,
                                                               const AnswerFraming& framing);
boost::asio::awaitable<boost::system::error_code> write_answer(TlsStream& stream,
                                                               const Response& response,
                                                               const AnswerFraming& framing);

}  // namespace velorin::relay::http
