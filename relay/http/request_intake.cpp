// SPDX-License-Identifier: Apache-2.0
#include "relay/http/request_intake.hpp"

#include <boost/beast/core/string.hpp>
#include <cctype>

#include "relay/http/json_answers.hpp"

namespace velorin::relay::http {
namespace {

namespace bhttp = boost::beast::http;

// Gives 0 to 15, or -1 for any other character: 'B' is lowered to 'b' and gives 11. The cast to
// unsigned char matters because std::tolower is undefined for negative values.
int _hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

std::string_view _trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Closing goes with each refusal because the unread body would otherwise be taken for the start of
// the next request.
Intake _refused(int status) {
    Intake intake;
    intake.refusal = error_response(status);
    intake.refusal->close = true;
    return intake;
}

// Framing the parser would take but that hides a second reading of the body length: a repeated
// or listed Content-Length, or a transfer coding other than plain "chunked", or any transfer
// coding in HTTP/1.0, which has none (a proxy of that version would frame by the length).
std::optional<int> _framing_fault(const bhttp::request_header<>& head) {
    const auto lengths = head.equal_range(bhttp::field::content_length);
    if (lengths.first != lengths.second) {
        // Equal names stand next to each other in the range, so a second element means a repeated
        // field. "5, 5" in one field is refused as well, even though both numbers agree.
        if (std::next(lengths.first) != lengths.second ||
            lengths.first->value().find(',') != boost::beast::string_view::npos) {
            return 400;
        }
    }
    const auto codings = head.equal_range(bhttp::field::transfer_encoding);
    if (codings.first != codings.second && head.version() < 11) {
        return 400;
    }
    for (auto it = codings.first; it != codings.second; ++it) {
        const std::string_view value(it->value().data(), it->value().size());
        // A repeated field fails on the first pass, since another follows it. "gzip, chunked"
        // fails the comparison, while " Chunked " passes, as blanks and case don't count.
        if (std::next(it) != codings.second || !boost::beast::iequals(_trimmed(value), "chunked")) {
            return 501;
        }
    }
    return std::nullopt;
}

// One Host, as HTTP/1.1 requires; HTTP/1.0 may leave it out (health checks of some proxies do),
// but never repeat it.
bool _host_fault(const bhttp::request_header<>& head) {
    const auto hosts = head.equal_range(bhttp::field::host);
    if (hosts.first == hosts.second) {
        return head.version() >= 11;
    }
    return std::next(hosts.first) != hosts.second;
}

}  // namespace

// Makes one pass and never looks at its own output again: "%2541" becomes "%41", not "A". Callers
// must therefore split on separators before decoding, or an escaped one would act as a real one.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while
            // "%41" has size 3 and gives "A".
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            const int high = _hex_digit(text[i + 1]);
            const int low = _hex_digit(text[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            out += static_cast<char>(high * 16 + low);
            // Skips the two digits; the loop's own step passes the "%".
            i += 2;
        } else {
            out += plus_is_space && c == '+' ? ' ' : c;
        }
    }
    return out;
}

// Pairs keep their order and repeated names stay separate entries. Empty pieces are skipped, so
// "a=1&&b" gives a with "1" and b with an empty value. One broken escape discards the whole
// result.
std::optional<Fields> parse_query(std::string_view query) {
    Fields fields;
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        if (pair.empty()) {
            continue;
        }
        // Only the first "=" splits, so "a=b=c" gives the value "b=c". The split comes before
        // decoding, which keeps "%3D" and "%26" as data.
        const std::size_t equals = pair.find('=');
        auto name = percent_decode(pair.substr(0, equals), true);
        auto value = percent_decode(
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
        if (!name || !value) {
            return std::nullopt;
        }
        fields.emplace_back(std::move(*name), std::move(*value));
    }
    return fields;
}

// The first check that fails decides the status, so an overlong target gives 414 even if its
// framing is bad too. The size limits come before the checks that scan or copy the contents.
Intake take_in(const Router& router, const bhttp::request_header<>& head,
               std::optional<std::uint64_t> content_length, const HttpLimits& limits,
               std::string client_address) {
    const std::string_view target(head.target().data(), head.target().size());
    if (target.size() > limits.max_request_line_bytes) {
        return _refused(414);
    }
    if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) >
        limits.max_header_fields) {
        return _refused(431);
    }
    if (const auto fault = _framing_fault(head)) {
        return _refused(*fault);
    }
    // Only a target that starts with "/" goes on; "*" and a full URL get 400. This also makes sure
    // that find() receives an absolute path.
    if (_host_fault(head) || target.empty() || target.front() != '/') {
        return _refused(400);
    }
    // The first "?" ends the path: "/a?b?c" has the path "/a" and the query "b?c".
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    auto query = parse_query(question == std::string_view::npos ? std::string_view()
                                                                : target.substr(question + 1));
    // Routing reads the path as sent; its escapes are only checked here, and decoded in the
    // segments a route takes.
    if (!percent_decode(path, false) || !query) {
        return _refused(400);
    }

    Intake intake;
    intake.request.method = std::string(head.method_string());
    // Must follow the escape check above, because find() turns a capture it cannot decode into an
    // empty string instead of reporting it.
    auto match = router.find(intake.request.method, path);
    if (!match.route) {
        return _refused(404);
    }
    intake.route = match.route;
    // A length equal to the limit passes. A request without a declared length passes too, since
    // its size is not known at this point. The route is already set, so the caller can tell which
    // one a 413 belongs to.
    if (content_length && *content_length > match.route->max_body_bytes) {
        intake.refusal = error_response(413);
        intake.refusal->close = true;
        return intake;
    }
    Request& request = intake.request;
    request.path = std::string(path);
    request.captures = std::move(match.captures);
    request.query = std::move(*query);
    request.client_address = std::move(client_address);
    // Copied into strings, so the request does not depend on the parser's memory; repeated fields
    // stay separate and in order.
    for (const auto& field : head) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return intake;
}

// An empty result means the request may go on, which is also the answer for a route without an
// `admit` function.
std::optional<Response> admit_request(const Route& route, const Request& request) {
    if (!route.admit) {
        return std::nullopt;
    }
    auto refusal = route.admit(request);
    if (refusal) {
        refusal->close = true;
    }
    return refusal;
}

// Works on the raw text: in "A: 1\r\n b" the blank after the line feed gives true. A line feed at
// the very end has nothing after it and does not count.
bool has_folded_line(std::string_view head) {
    for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
         at = head.find('\n', at + 1)) {
        if (head[at + 1] == ' ' || head[at + 1] == '\t') {
            return true;
        }
    }
    return false;
}

}  // namespace velorin::relay::http
