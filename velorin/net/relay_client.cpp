// SPDX-License-Identifier: Apache-2.0
#include "velorin/net/relay_client.hpp"

#include <algorithm>
#include <locale>
#include <sstream>
#include <string_view>
#include <utility>

#include "velorin/common/errors.hpp"
#include "velorin/common/lenient_json.hpp"
#include "velorin/net/http.hpp"

namespace velorin {
namespace {

// Speaks the relay's HTTP interface for mailbox messages and encrypted file chunks. Each network
// method builds a path and goes through _request, directly or by way of _json_request or
// _bytes_request; _request calls http_request and turns its HTTP failures and each status outside
// 2xx into RelayError. A mailbox answer takes a longer way: a whole one is checked by AnswerShape
// and then split by _each_message, while one cut at the size limit is split at once. The network
// methods are const and keep nothing between calls. advertises and advertised_limit only read a
// health answer fetched earlier.
std::string _without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') {
        url.remove_suffix(1);
    }
    return std::string(url);
}

std::string _chunk_path(const std::string& session_id, const std::string& file_id,
                        std::int64_t index) {
    return "/v1/sessions/" + session_id + "/files/" + file_id + "/chunks/" + std::to_string(index);
}

bool _is_success(long status) {
    return status >= 200 && status < 300;
}

// "25", "0.5": the shortest decimal text of a wait.
std::string _seconds_text(double seconds) {
    std::ostringstream text;
    // The classic locale keeps the decimal point a point; a global locale with a comma would put
    // 0,5 into the query.
    text.imbue(std::locale::classic());
    text << seconds;
    return text.str();
}

std::string _too_large_text(std::size_t max_response_bytes) {
    return "Relay returned a response larger than " + std::to_string(max_response_bytes) +
           " bytes.";
}

// Thrown out of the parser's callback: nothing deeper is worth reading.
struct TooDeep {};

// The elements of the `messages` array of a mailbox answer, each handed to `each` as soon as it
// is whole and then dropped, so the parser never holds the array (an answer of a few hundred
// thousand small messages would take many times its own size as parsed values). Other members
// are dropped as they are read. For an answer cut short, the element the cut runs through is
// left out, and so is everything from an element that nests too deeply on. Returns how many
// were handed on.
std::size_t _each_message(std::string_view text, const RelayClient::MessageHandler& each) {
    using Event = nlohmann::json::parse_event_t;
    std::size_t count = 0;
    std::string member;
    bool in_messages = false;
    // The parser reports depth 0 for the outermost object, 1 for its keys and their values, and 2
    // for the elements of an array under such a key. An element that is an object is complete only
    // at its object_end, again at depth 2; its own members lie deeper and pass through.
    const nlohmann::json::parser_callback_t collect = [&](int depth, Event event,
                                                          nlohmann::json& parsed) {
        if (depth > MAX_OUTSIDE_JSON_DEPTH) {
            // An exception is the way out, since returning false would only discard the value and
            // the parser would read on.
            throw TooDeep{};
        }
        if (depth == 1 && event == Event::key) {
            // A key is reported before its value, so the array_start that follows can be matched
            // against it.
            member = parsed.get<std::string>();
        } else if (depth == 1 && event == Event::array_start) {
            in_messages = member == "messages";
        } else if (depth == 1 && event == Event::array_end) {
            in_messages = false;
        } else if (depth == 2 && in_messages &&
                   (event == Event::object_end || event == Event::array_end ||
                    event == Event::value)) {
            ++count;
            each(std::move(parsed));
            // After the move only an emptied value is left; false makes the parser drop it instead
            // of adding it to the array.
            return false;
        } else if (depth == 1 && event == Event::value) {
            return false;  // another member's value: not needed
        }
        return true;
    };
    // For an answer that ends as {"messages":[{"id":1},{"id": the first object is handed on, the
    // second never reaches its object_end, and the count is 1. The final false argument makes the
    // parser return a discarded value for the cut rather than throw.
    try {
        // What the parser keeps is the frame around the array; a cut makes it a parse error.
        [[maybe_unused]] const nlohmann::json frame =
            nlohmann::json::parse(text.begin(), text.end(), collect, false);
    } catch (const TooDeep&) {
        // The elements before the deep one stand.
    }
    return count;
}

// Whether a whole mailbox answer is valid JSON within the depth bound, and of the shape the
// client takes: an object whose `messages`, when there, is an array. Read without building
// anything, before any message is handed on.
class AnswerShape {
  public:
    bool valid() const { return !too_deep_; }
    bool usable() const { return object_ && !messages_wrong_; }

    bool null() { return _value(false); }
    bool boolean(bool) { return _value(false); }
    bool number_integer(std::int64_t) { return _value(false); }
    bool number_unsigned(std::uint64_t) { return _value(false); }
    bool number_float(double, const std::string&) { return _value(false); }
    bool string(std::string&) { return _value(false); }
    bool binary(nlohmann::json::binary_t&) { return _value(false); }
    bool start_object(std::size_t) {
        // Only the outermost value is met at depth 0, so a top-level array or scalar leaves
        // object_ false.
        if (depth_ == 0)
            object_ = true;
        // Judged before _open raises the depth, because _value needs the depth of the member
        // itself and not that of its content. The false says that an object is no array either.
        _value(false);
        return _open();
    }
    bool start_array(std::size_t) {
        _value(true);
        return _open();
    }
    bool end_object() { return _close(); }
    bool end_array() { return _close(); }
    bool key(std::string& name) {
        // Deeper keys are passed over, so a member called messages inside a message has no say.
        if (depth_ == 1)
            key_ = name;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        // Returning false makes sax_parse report failure through its result, without an exception.
        return false;
    }

  private:
    bool _value(bool array) {
        // The flag is not cleared again: if the key comes twice, one value that is not an array is
        // enough to refuse the answer.
        if (depth_ == 1 && key_ == "messages" && !array)
            messages_wrong_ = true;
        return true;
    }
    bool _open() {
        if (++depth_ > MAX_OUTSIDE_JSON_DEPTH)
            too_deep_ = true;
        // False stops sax_parse, which then returns false itself, so nothing beyond the bound is
        // read.
        return !too_deep_;
    }
    bool _close() {
        if (--depth_ == 1)
            key_.clear();
        return true;
    }

    int depth_ = 0;
    bool object_ = false;
    bool messages_wrong_ = false;
    bool too_deep_ = false;
    std::string key_;
};

}  // namespace

// Each path begins with a slash, so one left at the end of the base URL would be doubled. A key
// made of blanks alone ends up empty, and _add_access_key then leaves its header out.
RelayClient::RelayClient(std::string_view base_url, double timeout, std::string_view access_key,
                         std::string_view relay_token)
    : base_url_(_without_trailing_slashes(base_url)),
      timeout_(timeout),
      access_key_(trim_ascii_blanks(access_key)),
      relay_token_(trim_ascii_blanks(relay_token)) {}

nlohmann::json RelayClient::health() const {
    return _json_request("GET", "/health", nullptr);
}

nlohmann::json RelayClient::post_message(const std::string& session_id,
                                         const nlohmann::ordered_json& message) const {
    return _json_request("POST", "/v1/sessions/" + session_id + "/messages", &message);
}

nlohmann::json RelayClient::get_messages(const std::string& session_id, std::int64_t after,
                                         const std::string& exclude) const {
    // Only the messages are passed on; the caller cannot tell from them whether the page was full.
    return get_message_page(session_id, after, exclude).messages;
}

RelayClient::MessagePage RelayClient::get_message_page(const std::string& session_id,
                                                       std::int64_t after,
                                                       const std::string& exclude,
                                                       const RelayWait& wait,
                                                       const MessageHandler& each) const {
    std::string path = "/v1/sessions/" + session_id + "/messages?after=" + std::to_string(after);
    if (!exclude.empty()) {
        // Encoded because an & or = in the value would otherwise be read as part of the query's
        // own structure.
        path += "&exclude=" + form_url_encode(exclude);
    }
    if (wait.seconds > 0.0) {
        path += "&wait=" + _seconds_text(wait.seconds);
    }
    // Passing its address tells _request that a shortened answer is welcome; with a null pointer,
    // going over the limit is an error.
    bool cut = false;
    // Held until a message comes; a held chunk download, by contrast, ends once its chunk is in.
    const Bytes body = _request("GET", path, {}, _json_headers(), MAX_JSON_RESPONSE_BYTES, &cut,
                                &wait, nullptr, true);
    MessagePage page;
    const MessageHandler collect = [&page](nlohmann::json message) {
        page.messages.push_back(std::move(message));
    };
    const MessageHandler& take = each ? each : collect;
    // A view into body, so body has to stay alive and unchanged while text is read.
    const std::string_view text = as_text(body);
    if (cut) {
        // A cut text lacks its end, so the strict check below would refuse it; the messages before
        // the cut are taken as they stand.
        page.count = _each_message(text, take);
        // Without one whole message the caller has nothing to move `after` forward with, and
        // asking again could be cut at the same place.
        if (page.count == 0) {
            throw RelayError(_too_large_text(MAX_JSON_RESPONSE_BYTES));
        }
        page.full = true;
        return page;
    }
    AnswerShape shape;
    // This first pass reads to the end before the second hands anything on, so a handler that
    // stores messages as they come has nothing to undo when the answer is refused.
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &shape) || !shape.valid()) {
        throw RelayError("Relay returned invalid JSON.");
    }
    if (!shape.usable()) {
        throw RelayError("Relay returned an invalid messages response.");
    }
    page.count = _each_message(text, take);
    // A page without messages does not count as full, however many bytes its other members take.
    page.full = page.count > 0 && body.size() >= FULL_PAGE_BYTES;
    return page;
}

void RelayClient::upload_chunk(const std::string& session_id, const std::string& file_id,
                               std::int64_t index, ByteView encrypted_chunk) const {
    // The answer is not read for meaning, only kept small.
    _bytes_request("POST", _chunk_path(session_id, file_id, index), encrypted_chunk,
                   "application/octet-stream", {}, MAX_JSON_RESPONSE_BYTES);
}

Bytes RelayClient::download_chunk(const std::string& session_id, const std::string& file_id,
                                  std::int64_t index, bool retain_until_ack, const RelayWait& wait,
                                  Bytes* reuse) const {
    HttpHeaders extra;
    if (retain_until_ack) {
        extra.emplace_back(RETAIN_CHUNK_HEADER, "1");
    }
    std::string path = _chunk_path(session_id, file_id, index);
    if (wait.seconds > 0.0) {
        path += "?wait=" + _seconds_text(wait.seconds);
    }
    // The empty content type leaves the Content-Type header out. The wait travels twice: in the
    // query for the relay, and through &wait so that _request lengthens the local timeout to
    // match.
    return _bytes_request("GET", path, {}, "", extra, MAX_CHUNK_RESPONSE_BYTES, &wait, reuse);
}

bool RelayClient::advertises(const nlohmann::json& health, std::string_view feature) {
    if (!health.is_object()) {
        return false;
    }
    const auto features = health.find("features");
    if (features == health.end() || !features->is_array()) {
        return false;
    }
    return std::any_of(features->begin(), features->end(), [feature](const nlohmann::json& item) {
        // is_string is tested first because get_ref throws on any other kind; entries that are not
        // strings are passed over.
        return item.is_string() && item.get_ref<const std::string&>() == feature;
    });
}

std::uint64_t RelayClient::advertised_limit(const nlohmann::json& health, std::string_view limit) {
    if (!health.is_object()) {
        return 0;
    }
    const auto limits = health.find("limits");
    if (limits == health.end() || !limits->is_object()) {
        return 0;
    }
    const auto value = limits->find(std::string(limit));
    // The parser stores whole numbers from zero up as unsigned, so -5, 1.5 and "100" all give 0. A
    // caller cannot tell a limit sent as 0 from one that is absent.
    if (value == limits->end() || !value->is_number_unsigned()) {
        return 0;
    }
    return value->get<std::uint64_t>();
}

void RelayClient::delete_chunk(const std::string& session_id, const std::string& file_id,
                               std::int64_t index) const {
    // The parsed answer is dropped, yet it still has to be JSON: a 2xx status with other text
    // throws RelayError.
    _json_request("DELETE", _chunk_path(session_id, file_id, index), nullptr);
}

nlohmann::json RelayClient::_json_request(const std::string& method, const std::string& path,
                                          const nlohmann::ordered_json* payload) const {
    HttpHeaders headers = _json_headers();
    // Declared outside the if because _request receives only a view of it, and the text must live
    // until that call returns. Without a payload it stays empty.
    std::string body;
    if (payload != nullptr) {
        body = ascii_json(*payload, true);
        headers.emplace_back("Content-Type", "application/json");
    }
    const Bytes answer = _request(method, path, as_bytes(body), headers, MAX_JSON_RESPONSE_BYTES);
    nlohmann::json parsed = parse_outside_json(as_text(answer));
    if (parsed.is_discarded()) {
        throw RelayError("Relay returned invalid JSON.");
    }
    return parsed;
}

HttpHeaders RelayClient::_json_headers() const {
    HttpHeaders headers{{"Accept", "application/json"}, {"User-Agent", std::string(USER_AGENT)}};
    _add_access_key(headers);
    return headers;
}

Bytes RelayClient::_bytes_request(const std::string& method, const std::string& path,
                                  ByteView payload, const std::string& content_type,
                                  const HttpHeaders& extra_headers, std::size_t max_response_bytes,
                                  const RelayWait* wait, Bytes* reuse) const {
    HttpHeaders headers{{"User-Agent", std::string(USER_AGENT)}};
    _add_access_key(headers);
    headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
    if (!content_type.empty()) {
        headers.emplace_back("Content-Type", content_type);
    }
    // The null is the `cut` argument: a chunk over the limit must fail, not come back shortened.
    return _request(method, path, payload, headers, max_response_bytes, nullptr, wait, reuse);
}

void RelayClient::_add_access_key(HttpHeaders& headers) const {
    if (!access_key_.empty()) {
        headers.emplace_back("X-Velorin-Relay-Key", access_key_);
    }
    if (!relay_token_.empty()) {
        headers.emplace_back("X-Velorin-Relay-Token", relay_token_);
    }
}

Bytes RelayClient::_request(const std::string& method, const std::string& path, ByteView body,
                            const HttpHeaders& headers, std::size_t max_response_bytes, bool* cut,
                            const RelayWait* wait, Bytes* reuse, bool long_poll) const {
    HttpRequest request;
    request.method = method;
    request.url = base_url_ + path;
    request.headers = headers;
    request.body = body;
    request.timeout_seconds = timeout_;
    // The time the relay may hold the request is added to the usual timeout, so 30 seconds with a
    // wait of 25 gives 55; otherwise the client could give up before the relay answers. With no
    // wait, long_poll stays unset even if the caller passed true, and the request goes out as an
    // ordinary one.
    if (wait != nullptr && wait->seconds > 0.0) {
        request.timeout_seconds += wait->seconds;
        request.abandon = wait->abandon;
        request.long_poll = long_poll;
    }
    request.max_response_bytes = max_response_bytes;
    request.cut_at_max_response = cut != nullptr;
    HttpResponse response;
    try {
        // The caller's buffer is moved into the call, so when http_request throws, *reuse is left
        // moved-from and nothing is put back.
        response = http_request(request, reuse != nullptr ? std::move(*reuse) : Bytes());
    } catch (const HttpResponseTooLarge&) {
        throw RelayError(_too_large_text(max_response_bytes));
    } catch (const HttpConnectionFailed& error) {
        // Passes true as a 503 does below, while the general HttpError handler leaves that
        // argument at its default. Handlers are tried in order, so the specific types stand before
        // the general one.
        throw RelayError("Could not reach relay at " + base_url_ + ": " + error.what(), true);
    } catch (const HttpError& error) {
        throw RelayError("Could not reach relay at " + base_url_ + ": " + error.what());
    }
    // An error text is not quoted from a shortened body, and a caller sees *cut set only for a 2xx
    // answer.
    if (response.cut && !_is_success(response.status)) {
        throw RelayError(_too_large_text(max_response_bytes));
    }
    if (cut != nullptr) {
        *cut = response.cut;
    }
    if (!_is_success(response.status)) {
        // Built before the body is handed back through reuse, since the move would leave nothing
        // to quote.
        const std::string text = "Relay error " + std::to_string(response.status) + ": " +
                                 utf8_replace_invalid(as_text(response.body));
        // Gives the buffer back on a refusal, so that a caller trying the same chunk again can
        // pass it once more.
        if (reuse != nullptr) {
            *reuse = std::move(response.body);
        }
        throw RelayError(text, response.status == 503, response.retry_after_seconds);
    }
    // body is a member of a local, which a return statement does not move by itself; without
    // std::move the whole answer would be copied.
    return std::move(response.body);
}

}  // namespace velorin
