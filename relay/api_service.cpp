#include "relay/api_service.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "relay/json_answers.hpp"
#include "relay/tokens.hpp"
#include "relay/updates.hpp"
#include "relay/validation.hpp"

namespace velorin::relay {
namespace {

using nlohmann::ordered_json;

// Request bodies hold one short member; anything near this size is not a request of ours.
constexpr std::size_t _MAX_BODY_BYTES = 4096;
constexpr std::size_t _DOWNLOAD_BLOCK_BYTES = 256 * 1024;

// The text member `name` of a small JSON object body; answers the error and gives nothing when
// the body is not one.
std::optional<std::string> _text_member(const httplib::Request& request,
                                        httplib::Response& response, const char* name) {
    if (request.body.size() > _MAX_BODY_BYTES) {
        answer_error(response, 413, "request body too large");
        return std::nullopt;
    }
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) {
        answer_error(response, 400, "request body must be a JSON object");
        return std::nullopt;
    }
    const auto member = body.find(name);
    if (member == body.end() || !member->is_string()) {
        answer_error(response, 400, std::string("request needs a text \"") + name + "\"");
        return std::nullopt;
    }
    return member->get<std::string>();
}

// A failure inside a handler answers in the JSON error form rather than with an empty 500.
template <typename Handler>
httplib::Server::Handler _guarded(Handler handler) {
    return [handler](const httplib::Request& request, httplib::Response& response) {
        try {
            handler(request, response);
        } catch (const std::exception&) {
            answer_error(response, 500, "internal error");
        }
    };
}

std::string _without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

SecureBytes _secret_of(const ServerOptions& options) {
    if (options.token_secret_file.empty()) {
        throw std::runtime_error("the API service needs a token secret file");
    }
    return load_or_create_token_secret(options.token_secret_file);
}

}  // namespace

struct ApiService::Impl {
    explicit Impl(const ServerOptions& options)
        : signer(_secret_of(options)),
          updates(options.updates_dir, options.update_signing_key_file),
          public_url(_without_trailing_slashes(options.public_url)),
          relay_ttl(options.relay_token_ttl.count()),
          contact_ttl(options.contact_token_ttl.count()) {}

    std::string relay_base() const { return public_url.empty() ? relay_url() : public_url; }

    void invites(const httplib::Request& request, httplib::Response& response) const {
        const auto session_id = _text_member(request, response, "session_id");
        if (!session_id) {
            return;
        }
        if (!is_session_id(*session_id)) {
            answer_error(response, 400, "invalid session ID");
            return;
        }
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

    void refresh(const httplib::Request& request, httplib::Response& response) const {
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
        if (claims->expired(now)) {
            answer_error(response, 403, "contact token has expired; ask for a new invite");
            return;
        }
        // Renewed access never outlives the contact token it came from.
        const std::int64_t expires_at = std::min(now + relay_ttl, claims->expires_at);
        ordered_json body;
        body["ok"] = true;
        body["relay_url"] = relay_base();
        body["relay_token"] = signer.issue(TokenKind::relay, claims->session_id, expires_at);
        body["expires_at"] = expires_at;
        answer_json(response, 200, body);
    }

    // The published update of the path's platform; answers 404 and gives nothing without one.
    std::optional<PublishedUpdate> published(const httplib::Request& request,
                                             httplib::Response& response) const {
        auto lookup = updates.latest(request.matches[1].str());
        switch (lookup.status) {
            case UpdateCatalog::Status::found:
                return std::move(lookup.update);
            case UpdateCatalog::Status::unknown_platform:
                answer_error(response, 404, "unknown platform");
                break;
            case UpdateCatalog::Status::nothing_published:
                answer_error(response, 404, "no update is published for this platform");
                break;
        }
        return std::nullopt;
    }

    void manifest(const httplib::Request& request, httplib::Response& response) const {
        const auto update = published(request, response);
        if (!update) {
            return;
        }
        const std::string current = request.get_param_value("version");
        ordered_json body;
        body["ok"] = true;
        body["update_available"] = compare_versions(update->version, current) > 0;
        body["latest_version"] = update->version;
        body["sha256"] = update->sha256;
        if (updates.signs()) {
            body["signature"] = update->signature;
        }
        answer_json(response, 200, body);
    }

    void download(const httplib::Request& request, httplib::Response& response) const {
        const auto update = published(request, response);
        if (!update) {
            return;
        }
        // Held open for the whole answer, so a newer file renamed into place meanwhile does not
        // mix into it.
        auto file = std::make_shared<std::ifstream>(update->path, std::ios::binary);
        file->seekg(0, std::ios::end);
        const std::streamoff size = file->tellg();
        file->seekg(0);
        if (!*file || size < 0) {
            answer_error(response, 500, "the update file cannot be read");
            return;
        }
        response.status = 200;
        response.set_header("Content-Disposition",
                            "attachment; filename=\"" + update->path.filename().string() + "\"");
        response.set_content_provider(
            static_cast<std::size_t>(size), "application/octet-stream",
            [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                std::vector<char> block(std::min(length, _DOWNLOAD_BLOCK_BYTES));
                file->seekg(static_cast<std::streamoff>(offset));
                file->read(block.data(), static_cast<std::streamsize>(block.size()));
                const std::streamsize got = file->gcount();
                return got > 0 && sink.write(block.data(), static_cast<std::size_t>(got));
            });
    }

    TokenSigner signer;
    UpdateCatalog updates;
    std::string public_url;
    std::int64_t relay_ttl;
    std::int64_t contact_ttl;
    std::function<std::string()> relay_url;
};

ApiService::ApiService(const ServerOptions& options) : impl_(std::make_shared<Impl>(options)) {}

ApiService::~ApiService() = default;

TokenValidator ApiService::relay_token_validator() const {
    return [impl = impl_](const std::string& token, const std::string& session_id) {
        const auto claims = impl->signer.open(token, TokenKind::relay);
        return claims && claims->session_id == session_id && !claims->expired(unix_now());
    };
}

void ApiService::register_routes(httplib::Server& server, std::function<std::string()> relay_url) {
    impl_->relay_url = std::move(relay_url);
    const auto impl = impl_;
    server.Post("/v1/invites", _guarded([impl](const auto& request, auto& response) {
                    impl->invites(request, response);
                }));
    server.Post("/v1/contacts/refresh", _guarded([impl](const auto& request, auto& response) {
                    impl->refresh(request, response);
                }));
    server.Get(R"(/v1/updates/([^/]+))", _guarded([impl](const auto& request, auto& response) {
                   impl->manifest(request, response);
               }));
    server.Get(R"(/v1/updates/([^/]+)/download)",
               _guarded([impl](const auto& request, auto& response) {
                   impl->download(request, response);
               }));
}

}  // namespace velorin::relay
