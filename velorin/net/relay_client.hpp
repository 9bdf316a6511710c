// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velorin/common/encoding.hpp"
#include "velorin/net/http.hpp"

namespace velorin {

// How long a relay that advertises RelayClient::WAIT_FEATURE may hold an answer until there is
// something to give (0: ask for no wait); the request's time-out grows by as much. `abandon`,
// asked about once a second meanwhile, ends the request early with a RelayError.
struct RelayWait {
    double seconds = 0.0;
    std::function<bool()> abandon;
};

// One relay operation per HTTP request; no retries, no state beyond the settings. Every failure
// is a RelayError with one of these messages:
//   "Relay error {code}: {detail}"                   an HTTP error status, detail = answer body
//   "Could not reach relay at {base_url}: {reason}"  no answer (network, TLS, time-out)
//   "Relay returned a response larger than {n} bytes."  an answer beyond the request's cap
//   "Relay returned invalid JSON."                   a JSON request's answer does not parse
//   "Relay returned an invalid messages response."   get_messages: `messages` is not an array
// A 503 (the relay busy, its store unavailable) and a connection refused or dropped before its
// answer are transient (see RelayError), with the answer's `Retry-After`.
// All operations are const and may run from any number of threads at once.
class RelayClient {
  public:
    static constexpr std::string_view USER_AGENT = "VelorinTransfer/0.1";
    static constexpr std::string_view RETAIN_CHUNK_HEADER = "X-Velorin-Retain-Chunk";
    // A sealed 1 MiB chunk with its nonce and tag; a larger download answer is refused.
    static constexpr std::size_t MAX_CHUNK_RESPONSE_BYTES = 1'048'604;
    static constexpr std::size_t MAX_JSON_RESPONSE_BYTES = 16 * 1024 * 1024;
    // A mailbox answer at least this long, with messages in it, counts as a full page (see
    // MessagePage): four times the largest message the project's relay stores, and far more than
    // a live session gathers between two polls.
    static constexpr std::size_t FULL_PAGE_BYTES = 256 * 1024;
    // The relay holds a request that asks to wait (long polling).
    static constexpr std::string_view WAIT_FEATURE = "wait";
    // The relay welcomes several chunk requests of one transfer at once.
    static constexpr std::string_view CHUNK_PIPELINE_FEATURE = "chunk_pipeline";
    // The chunk bytes one session may keep stored, under /health's "limits".
    static constexpr std::string_view SESSION_CHUNK_BYTES_LIMIT = "session_chunk_bytes";

    // One mailbox answer. `full` says that more messages may follow the last one: the answer held
    // messages and was cut at MAX_JSON_RESPONSE_BYTES (a relay that sends a whole backlog at
    // once) or is at least FULL_PAGE_BYTES long (a relay that answers with a page of its
    // backlog); an answer without a message is never full, however long. The caller asks again,
    // after the highest `seq` it read, at once.
    struct MessagePage {
        nlohmann::json messages = nlohmann::json::array();  // empty when a handler took them
        std::size_t count = 0;                              // messages in the answer
        bool full = false;
    };
    // Takes each message of an answer as soon as it is read whole, so that an answer of any
    // number of messages never stands in memory as parsed values all at once. What it throws
    // ends the reading of the answer and passes to the caller.
    using MessageHandler = std::function<void(nlohmann::json message)>;

    // Trailing "/" of the base URL and blanks around the key and token are removed.
    explicit RelayClient(std::string_view base_url, double timeout = 20.0,
                         std::string_view access_key = "", std::string_view relay_token = "");

    const std::string& base_url() const { return base_url_; }
    double timeout() const { return timeout_; }
    const std::string& access_key() const { return access_key_; }
    const std::string& relay_token() const { return relay_token_; }

    nlohmann::json health() const;
    nlohmann::json post_message(const std::string& session_id,
                                const nlohmann::ordered_json& message) const;
    // The array under `messages` (an empty array when the member is missing). An answer longer
    // than MAX_JSON_RESPONSE_BYTES is read that far and gives the whole messages at its start;
    // only when not even one message is whole does it fail as too large.
    nlohmann::json get_messages(const std::string& session_id, std::int64_t after = 0,
                                const std::string& exclude = "") const;
    // With `each`, every message goes to it in the answer's order (only once the whole answer is
    // known to be valid, unless it was cut) and none is kept in the page.
    MessagePage get_message_page(const std::string& session_id, std::int64_t after = 0,
                                 const std::string& exclude = "", const RelayWait& wait = {},
                                 const MessageHandler& each = {}) const;
    void upload_chunk(const std::string& session_id, const std::string& file_id, std::int64_t index,
                      ByteView encrypted_chunk) const;
    // The answer body exactly as received. With a wait, the relay may hold its 404 until the
    // chunk is stored. With `reuse`, the answer is read into its memory (an earlier chunk's), and
    // an error answer gives the memory back there for the next request.
    Bytes download_chunk(const std::string& session_id, const std::string& file_id,
                         std::int64_t index, bool retain_until_ack = false,
                         const RelayWait& wait = {}, Bytes* reuse = nullptr) const;

    // Whether a /health answer lists `feature` among its "features" (a relay that lists none
    // has none).
    static bool advertises(const nlohmann::json& health, std::string_view feature);
    // A positive whole number of /health's "limits", or 0 when it tells none.
    static std::uint64_t advertised_limit(const nlohmann::json& health, std::string_view limit);
    void delete_chunk(const std::string& session_id, const std::string& file_id,
                      std::int64_t index) const;

  private:
    nlohmann::json _json_request(const std::string& method, const std::string& path,
                                 const nlohmann::ordered_json* payload) const;
    HttpHeaders _json_headers() const;
    Bytes _bytes_request(const std::string& method, const std::string& path, ByteView payload,
                         const std::string& content_type, const HttpHeaders& extra_headers,
                         std::size_t max_response_bytes, const RelayWait* wait = nullptr,
                         Bytes* reuse = nullptr) const;
    void _add_access_key(HttpHeaders& headers) const;
    // With `cut` given, a longer answer is cut at max_response_bytes and `cut` says so. An
    // answer the relay may hold gets the wait's seconds longer to arrive; `long_poll`: it may be
    // held for all of them.
    Bytes _request(const std::string& method, const std::string& path, ByteView body,
                   const HttpHeaders& headers, std::size_t max_response_bytes, bool* cut = nullptr,
                   const RelayWait* wait = nullptr, Bytes* reuse = nullptr,
                   bool long_poll = false) const;

    std::string base_url_;
    double timeout_;
    std::string access_key_;
    std::string relay_token_;
};

}  // namespace velorin
