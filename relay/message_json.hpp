// SPDX-License-Identifier: Apache-2.0
#pragma once

// A posted mailbox message, checked as JSON and kept as it was sent. The relay hands every
// message back byte for byte (a 40-digit number stays 40 digits), so it never parses a message
// into values and writes it out again; it only checks the text against the JSON grammar and
// finds the members it needs. A message that two readers could take in different ways is refused:
// a member name given twice in one object, invalid UTF-8, a lone surrogate escape, and so is one
// that a peer could not read back (a number beyond what a double holds).

#include <string>
#include <string_view>
#include <variant>

namespace velorin::relay {

// Messages are small envelopes; deeper nesting only serves to exhaust the stack of a reader.
inline constexpr int MAX_MESSAGE_DEPTH = 64;

struct PostedMessage {
    std::string sender;  // the top-level "sender" text, unescaped; empty when it is no text
    // The object's members as sent, without the braces and without "seq" and "received_at",
    // which are the relay's to give.
    std::string members;
};

// The message, or the text of a 400 answer.
std::variant<PostedMessage, std::string> read_posted_message(std::string_view body);

}  // namespace velorin::relay
