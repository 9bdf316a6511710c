// SPDX-License-Identifier: Apache-2.0
#include "relay/api_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "relay/access.hpp"
#include "relay/http/json_answers.hpp"
#include "relay/rate_limiter.hpp"
#include "relay/tokens.hpp"
#include "relay/updates.hpp"
#include "relay/validation.hpp"

namespace velorin::relay {
namespace {

using nlohmann::ordered_json;

// Request bodies hold one short member; anything near this size is not a request of ours.
constexpr std::size_t MAX_BODY_BYTES = 4096;
// Wrong invite keys the whole service checks per minute, whatever the number of addresses they
// come from; beyond it no key is checked until the minute has refilled.
constexpr unsigned INVITE_KEY_GUESSES_PER_MINUTE = 60;
// The one bucket name used with `invite_key_guesses`, so wrong keys from different addresses add
// up instead of each address having its own count.
const std::string ALL_ADDRESSES = "*";
// A manifest asked for while its file's digest is worked out waits this long for it: less than
// a client's update check waits for an answer (10 s), so that it gets a 503 rather than a
// time-out when the file is huge.
constexpr auto DIGEST_WAIT = std::chrono::seconds(8);

using http::Request;
using http::Response;

// The text member `name` of a small JSON object body; answers the error and gives nothing when
// the body is not one.
std::optional<std::string> _text_member(const Request& request, Response& response,
                                        const char* name) {
    // With exceptions switched off, malformed JSON comes back as a discarded value. That is not an
    // object either, so broken text, `[]` and `5` all end in the same 400.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) {
        answer_error(response, 400, "request body must be a JSON object");
        return std::nullopt;
    }
    // A missing member and one of another type, such as `{"session_id": 5}`, are refused alike. An
    // empty text passes, so callers still have to check the content.
    const auto member = body.find(name);
    if (member == body.end() || !member->is_string()) {
        answer_error(response, 400, std::string("request needs a text \"") + name + "\"");
        return std::nullopt;
    }
    return member->get<std::string>();
}

std::string _without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

// Runs inside Impl's initializer list, so a missing path makes constructing the service fail
// before any route can exist.
SecureBytes _secret_of(const ServerOptions& options) {
    if (options.token_secret_file.empty()) {
        throw std::runtime_error("the API service needs a token secret file");
    }
    return load_or_create_token_secret(options.token_secret_file);
}

}  // namespace

// The state behind ApiService. The route handlers and the token validator each hold a share of it,
// so it lives as long as the last of them. `invites` and `refresh` sign with the same `signer`
// that the validator opens tokens with, and `manifest` and `download` read one catalog. `shares`
// and `relay_url` are filled in after construction and are read without a lock, so both belong to
// start-up, before requests are handled.
struct ApiService::Impl {
    explicit Impl(const ServerOptions& options)
        : invite_key_guesses(INVITE_KEY_GUESSES_PER_MINUTE, 1),
          signer(_secret_of(options)),
          updates(options.updates_dir, options.update_signing_key_file),
          public_url(_without_trailing_slashes(options.public_url)),
          relay_ttl(options.relay_token_ttl.count()),
          contact_ttl(options.contact_token_ttl.count()) {
        // Whether the optional holds a value is what later decides if invites need a key at all.
        if (!options.invite_key.empty()) {
            invite_key.emplace(options.invite_key);
        }
        // A rate of 0 leaves the limiter empty, and `may_invite` then skips the per-address count.
        if (options.invites_per_minute > 0) {
            invite_limiter.emplace(options.invites_per_minute);
        }
        updates.set_digest_listener(
            [this](const std::string& key) { update_waiters.notify(_digest_key(key)); });
    }

    // Both the listener and the hold in `manifest` build their key here. If the two differed, a
    // held request would not be woken when its digest is ready.
    static std::string _digest_key(const std::string& key) { return "u/" + key; }

    // Holders of the invite key always get invites; everyone else counts against their
    // address's rate, and gets none at all when a key is configured.
    bool may_invite(const Request& request, Response& response) {
        const auto key = request.header(INVITE_KEY_HEADER);
        if (invite_key && key) {
            // Asked before the comparison, so once the wrong guesses are used up, even the right
            // key gets a 429 until there is room again.
            if (!invite_key_guesses.has_room(ALL_ADDRESSES)) {
                answer_error(response, 429, "too many wrong invite keys; try again later");
                response.headers.emplace_back("Retry-After", "60");
                return false;
            }
            if (invite_key->matches(*key)) {
                return true;
            }
            // Only a wrong key is charged, since a match has returned by now. The request then
            // goes on to the address's own rate and finally to the 401.
            invite_key_guesses.allow(ALL_ADDRESSES);
        }
        // Counted before the 401 below, so a client that keeps asking without the key uses up its
        // rate and sees 401 turn into 429.
        if (invite_limiter && !invite_limiter->allow(request.client_address)) {
            answer_error(response, 429, "too many invites from this address; try again later");
            response.headers.emplace_back("Retry-After", "60");
            return false;
        }
        if (invite_key) {
            answer_error(response, 401, "this service issues invites only to its operator");
            return false;
        }
        return true;
    }

    // The fallback is asked anew for each answer. Calling an unset `std::function` throws, so
    // `register_routes` must have stored it first.
    std::string relay_base() const { return public_url.empty() ? relay_url() : public_url; }

    // Every check that fails fills in the response itself and ends the call. Permission comes
    // first, so a request with a malformed body has already counted against its address.
    void invites(const Request& request, Response& response) {
        if (!may_invite(request, response)) {
            return;
        }
        const auto session_id = _text_member(request, response, "session_id");
        if (!session_id) {
            return;
        }
        if (!is_session_id(*session_id)) {
            answer_error(response, 400, "invalid session ID");
            return;
        }
        // Empty when no shares are set or the address yields no key; both the room check and the
        // record below are then skipped.
        const auto sharer = shares != nullptr ? share_key(request.client_address) : std::nullopt;
        const auto seen_at = AddressShares::Clock::now();
        if (sharer && !shares->session_room(*sharer, seen_at)) {
            answer_error(response, 429,
                         "too many sessions from this address hold data; try again later");
            response.headers.emplace_back("Retry-After", "60");
            return;
        }
        // Noted only after the room check has passed, so a refused invite adds nothing to the
        // address's sessions.
        if (sharer) {
            shares->invited(*sharer, *session_id, seen_at);
        }
        // One reading of the clock serves both tokens, so the expiry times in the answer equal the
        // signed ones. With lifetimes of 86400 and 15552000 seconds, relay access ends after 1 day
        // and the contact token after 180.
        const std::int64_t now = unix_now();
        ordered_json body;
        body["ok"] = true;
        body["relay_url"] = relay_base();
        body["relay_token"] = signer.issue(TokenKind::relay, *session_id, now + relay_ttl);
        body["expires_at"] = now + relay_ttl;
        body["contact_token"] = signer.issue(TokenKind::contact, *session_id, now + contact_ttl);
        body["contact_expires_at"] = now + contact_ttl;
        answer_json(response, 200, body);
    }

    // Needs neither invite key nor invite rate: the contact token alone grants access. The session
    // ID is taken from its claims, so the body cannot name another session.
    void refresh(const Request& request, Response& response) {
        const auto token = _text_member(request, response, "contact_token");
        if (!token) {
            return;
        }
        const auto claims = signer.open(*token, TokenKind::contact);
        if (!claims) {
            answer_error(response, 401, "invalid contact token");
            return;
        }
        const std::int64_t now = unix_now();
        // Expiry is judged apart from `open`, so that a client can tell a bad token (401) from an
        // old one (403) that calls for a new invite.
        if (claims->expired(now)) {
            answer_error(response, 403, "contact token has expired; ask for a new invite");
            return;
        }
        // Renewed access never outlives the contact token it came from.
        const std::int64_t expires_at = std::min(now + relay_ttl, claims->expires_at);
        // With a relay lifetime of 86400 s and 3600 s left on the contact token, the new relay
        // token lasts 3600 s. No new contact token is handed out, so renewing does not move its
        // end.
        ordered_json body;
        body["ok"] = true;
        body["relay_url"] = relay_base();
        body["relay_token"] = signer.issue(TokenKind::relay, claims->session_id, expires_at);
        body["expires_at"] = expires_at;
        answer_json(response, 200, body);
    }

    // Answers 404 for a platform without a published update.
    static void answer_missing(UpdateCatalog::Status status, Response& response) {
        // Any status but `unknown_platform` gets the second text, which is why `manifest` deals
        // with `preparing` and `unreadable` before it calls this.
        if (status == UpdateCatalog::Status::unknown_platform) {
            answer_error(response, 404, "unknown platform");
        } else {
            answer_error(response, 404, "no update is published for this platform");
        }
    }

    void manifest(const Request& request, Response& response) {
        const auto lookup = updates.latest(request.captures[0]);
        switch (lookup.status) {
            case UpdateCatalog::Status::found:
                break;
            case UpdateCatalog::Status::preparing:
                // Held until the one reading of the file is done, then asked again.
                answer_error(response, 503, "the update is being prepared; try again shortly");
                response.headers.emplace_back("Retry-After", "5");
                // The 503 is filled in first because it is the answer that stands if `DIGEST_WAIT`
                // runs out. The key must be the one the digest listener notifies.
                response.hold = http::Hold{&update_waiters,
                                           _digest_key(lookup.digest_key),
                                           {},
                                           std::chrono::steady_clock::now() + DIGEST_WAIT};
                return;
            case UpdateCatalog::Status::unreadable:
                answer_error(response, 500, "the update file cannot be read");
                return;
            default:
                answer_missing(lookup.status, response);
                return;
        }
        const PublishedUpdate& update = lookup.update;
        const std::string current = request.param("version");
        ordered_json body;
        body["ok"] = true;
        // Strictly newer only: a client at the published version or above reads false, yet still
        // gets the latest version and its digest.
        body["update_available"] = compare_versions(update.version, current) > 0;
        body["latest_version"] = update.version;
        body["sha256"] = update.sha256;
        // Without a signing key the member is left out rather than sent empty.
        if (updates.signs()) {
            body["signature"] = update.signature;
        }
        answer_json(response, 200, body);
    }

    void download(const Request& request, Response& response) {
        // The platform alone picks the file; nothing ties this call to a manifest fetched earlier.
        const auto file = updates.open_latest(request.captures[0]);
        if (file.status != UpdateCatalog::Status::found) {
            answer_missing(file.status, response);
            return;
        }
        response.status = 200;
        response.content_type = "application/octet-stream";
        response.headers.emplace_back("Content-Disposition",
                                      "attachment; filename=\"" + file.file_name + "\"");
        response.file = std::make_shared<http::FileBody>(file.descriptor, file.size);
    }

    // Declared before the catalog, whose digest thread wakes its waiters until it stops.
    http::Waiters update_waiters;
    RateLimiter invite_key_guesses;
    TokenSigner signer;
    UpdateCatalog updates;
    std::string public_url;
    // Plain counts added directly to `unix_now()`, so both lifetimes must be in its unit.
    std::int64_t relay_ttl;
    std::int64_t contact_ttl;
    std::function<std::string()> relay_url;
    std::optional<KeyDigest> invite_key;
    std::optional<RateLimiter> invite_limiter;
    // Borrowed, not owned: whoever sets it must keep it alive while invites are handled.
    AddressShares* shares = nullptr;
};

ApiService::ApiService(const ServerOptions& options) : impl_(std::make_shared<Impl>(options)) {}

ApiService::~ApiService() = default;

void ApiService::set_address_shares(AddressShares* shares) {
    impl_->shares = shares;
}

TokenValidator ApiService::relay_token_validator() const {
    // Captures the shared pointer by value, so the validator stays usable after the ApiService
    // object is gone.
    return [impl = impl_](const std::string& token, const std::string& session_id) {
        const auto claims = impl->signer.open(token, TokenKind::relay);
        return claims && claims->session_id == session_id && !claims->expired(unix_now());
    };
}

void ApiService::register_routes(http::Router& router, std::function<std::string()> relay_url) {
    // Stored before the first route is added, since `relay_base` may call it from any handler.
    impl_->relay_url = std::move(relay_url);
    const auto impl = impl_;
    const auto add = [&](const char* method, const char* pattern, std::size_t max_body, auto handle,
                         bool reads_files) {
        http::Route route;
        route.method = method;
        route.pattern = pattern;
        route.max_body_bytes = max_body;
        route.may_block = reads_files;
        // Copies `impl` and the member pointer. `add` itself captures by reference and must not
        // outlive this function, but the handlers do.
        route.handle = [impl, handle](Request& request) {
            Response response;
            ((*impl).*handle)(request, response);
            return response;
        };
        router.add(std::move(route));
    };
    // The limit bounds what `_text_member` has to parse; the GET routes below allow no body at
    // all.
    add("POST", "/v1/invites", MAX_BODY_BYTES, &Impl::invites, false);
    add("POST", "/v1/contacts/refresh", MAX_BODY_BYTES, &Impl::refresh, false);
    // Update folders are listed and files opened on disk.
    add("GET", "/v1/updates/{}", 0, &Impl::manifest, true);
    add("GET", "/v1/updates/{}/download", 0, &Impl::download, true);
}

}  // namespace velorin::relay
