// SPDX-License-Identifier: Apache-2.0
#pragma once

// A request as the routes see it (read whole, within the route's bounds) and the answer they give.
// No type of the HTTP library shows here, so routes and the fuzz harness stay independent of it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/http/waiters.hpp"

namespace velorin::relay::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (compared without regard to case), or nothing.
std::optional<std::string> find_field(const Fields& fields, std::string_view name);

struct Request {
    std::string method;                 // "HEAD" stays "HEAD"; it is routed as "GET"
    std::string path;                   // as sent, without the query
    std::vector<std::string> captures;  // the route pattern's "{}" segments, percent-decoded
    Fields query;                       // decoded, in their order
    Fields headers;
    std::string body;
    std::string client_address;  // the peer's IP address as text

    bool is_head() const { return method == "HEAD"; }
    std::optional<std::string> header(std::string_view name) const {
        return find_field(headers, name);
    }
    bool has_param(std::string_view name) const { return find_field(query, name).has_value(); }
    // The first value of the query parameter, or "".
    std::string param(std::string_view name) const {
        return find_field(query, name).value_or(std::string());
    }
};

// A file answered in blocks rather than read whole; held open from the route to the last byte
// (a newer file renamed into place meanwhile does not mix into the answer).
struct FileBody {
    FileBody(int open_descriptor, std::uint64_t bytes) : descriptor(open_descriptor), size(bytes) {}
    ~FileBody();  // closes the descriptor
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;

    int descriptor;
    std::uint64_t size;
};

struct Response {
    int status = 200;
    std::string content_type;
    // Shared so that a stored chunk is sent without a copy; null for an empty body.
    std::shared_ptr<const std::string> body;
    std::shared_ptr<FileBody> file;  // set instead of `body` for a streamed file
    Fields headers;
    bool close = false;  // close the connection after this answer
    // Set on an answer that says "nothing yet" to a request willing to wait: sent only once the
    // wait is over, the handler asked again whenever the key changes.
    std::optional<Hold> hold;

    std::uint64_t body_size() const { return file ? file->size : body ? body->size() : 0; }
};

}  // namespace velorin::relay::http
