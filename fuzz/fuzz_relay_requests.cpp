// SPDX-License-Identifier: Apache-2.0
// The relay's request handling, without sockets: the input is the byte stream of one kept-alive
// connection, parsed as the HTTP front parses it and taken in by the front's own intake, so that
// header bounds, framing checks, routing, the access check and every relay and API service
// route see it as they would from a client. Access needs the relay key FUZZ_RELAY_KEY or a token
// signed with the fixed token secret below (the seeds carry both), so the denied path and the
// served path are both reached. Stored messages and chunks are forgotten after every input.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz/fuzz_support.hpp"
#include "relay/access.hpp"
#include "relay/api_service.hpp"
#include "relay/http/limits.hpp"
#include "relay/http/request_intake.hpp"
#include "relay/http/router.hpp"
#include "relay/relay_routes.hpp"
#include "relay/relay_server.hpp"
#include "relay/storage/storage.hpp"

using namespace velorin;
using namespace velorin::relay;
namespace fs = std::filesystem;

namespace {

constexpr const char* FUZZ_RELAY_KEY = "fuzz-relay-key";
// 32 bytes of "t": tokens in the seed inputs were signed with it.
constexpr std::string_view TOKEN_SECRET = "tttttttttttttttttttttttttttttttt";
constexpr int MAX_REQUESTS_PER_INPUT = 16;

// The memory store, renewed between inputs so that one input never depends on another.
class RenewableStorage final : public Storage {
  public:
    RenewableStorage() { renew(); }
    void renew() { inner_ = make_memory_storage(_limits()); }

    AppendOutcome append_message(const std::string& session_id, std::string sender,
                                 std::string members, double received_at) override {
        return inner_->append_message(session_id, std::move(sender), std::move(members),
                                      received_at);
    }
    StoreResult message_room(const std::string& session_id, std::uint64_t cost) override {
        return inner_->message_room(session_id, cost);
    }
    std::vector<MessagePtr> messages_after(const std::string& session_id, std::uint64_t after,
                                           const std::string& exclude,
                                           std::size_t max_bytes) override {
        return inner_->messages_after(session_id, after, exclude, max_bytes);
    }
    StoreResult put_chunk(const ChunkKey& key, ChunkData data) override {
        return inner_->put_chunk(key, std::move(data));
    }
    ChunkData get_chunk(const ChunkKey& key, bool remove) override {
        return inner_->get_chunk(key, remove);
    }
    bool delete_chunk(const ChunkKey& key) override { return inner_->delete_chunk(key); }
    void sweep() override { inner_->sweep(); }
    std::size_t chunk_count() const override { return inner_->chunk_count(); }
    std::uint64_t chunk_bytes() const override { return inner_->chunk_bytes(); }

  private:
    // Small, so that inputs reach the full-mailbox and full-store answers.
    static StorageLimits _limits() {
        StorageLimits limits;
        limits.max_messages_per_mailbox = 4;
        limits.max_total_chunk_bytes = 2 * CHUNK_BOOKKEEPING_BYTES;
        return limits;
    }

    std::unique_ptr<Storage> inner_;
};

namespace bhttp = boost::beast::http;

// Requests parsed from the input one after another, as a kept-alive connection carries them,
// until the input ends or a request is refused in a way that closes the connection.
void serve(const http::Router& router, std::string_view input) {
    const http::HttpLimits limits;
    for (int i = 0; i < MAX_REQUESTS_PER_INPUT && !input.empty(); ++i) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
        parser.body_limit(boost::none);
        boost::beast::error_code ec;
        std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
        if (ec || !parser.is_header_done() || http::has_folded_line(input.substr(0, used))) {
            return;
        }
        input.remove_prefix(used);
        const auto length = parser.content_length();
        auto intake = http::take_in(router, parser.get(),
                                    length ? std::optional<std::uint64_t>(*length) : std::nullopt,
                                    limits, "192.0.2.7");
        if (!intake.refusal) {
            intake.refusal = http::admit_request(*intake.route, intake.request);
        }
        if (intake.refusal) {
            if (!parser.is_done()) {
                return;
            }
            continue;
        }
        parser.body_limit(intake.route->max_body_bytes);
        while (!parser.is_done() && !input.empty()) {
            used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
            if (ec == bhttp::error::need_more && used == 0) {
                parser.put_eof(ec);
                break;
            }
            if (ec && ec != bhttp::error::need_more) {
                return;
            }
            input.remove_prefix(used);
        }
        if (!parser.is_done()) {
            return;
        }
        intake.request.body = std::move(parser.get().body());
        const auto answer = intake.route->handle(intake.request);
        fuzz::check(answer.status >= 200 && answer.status < 600, "answer status out of range");
        if (!parser.keep_alive() || answer.close) {
            return;
        }
    }
}

void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    fuzz::check(static_cast<bool>(file.flush()), "cannot write a fixture file");
}

void write_signing_key(const fs::path& path) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    fuzz::check(key != nullptr && file != nullptr, "cannot make the signing key");
    const bool written =
        PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(file);
    EVP_PKEY_free(key);
    fuzz::check(written, "cannot write the signing key");
}

// Everything one relay process holds, configured as the server program configures it.
struct Relay {
    Relay()
        : options(make_options()),
          access(options.host, options.relay_key, options.open),
          context{storage,
                  access,
                  hooks,
                  options.max_message_bytes,
                  options.max_chunk_bytes,
                  options.max_answer_bytes,
                  nullptr,  // answers are never held here: each input is one exchange
                  false,    // no "chunk_pipeline" in /health
                  false,    // no fault injection, as in the server program
                  StorageLimits{},
                  nullptr},  // no per-address shares: every input comes from one address
          api(options) {
        access.set_token_validator(api.relay_token_validator());
        register_relay_routes(router, context);
        api.register_routes(router, [] { return std::string("http://192.0.2.1:8080"); });
    }

    static ServerOptions make_options() {
        const fs::path dir = fuzz::scratch_dir();
        const fs::path secret = dir / "token.secret";
        write_file(secret, TOKEN_SECRET);
        fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
        write_file(dir / "updates" / "linux" / "VelorinClient-1.2.3", "linux update");
        write_file(dir / "updates" / "windows" / "VelorinClient-2.0.10.exe", "windows update");
        write_file(dir / "updates" / "windows" / "VelorinClient-2.1.exe.part", "half copied");
        fs::create_directories(dir / "updates" / "macos");
        write_signing_key(dir / "signing.pem");

        ServerOptions options;
        options.host = "0.0.0.0";
        options.relay_key = FUZZ_RELAY_KEY;
        options.max_message_bytes = 2048;
        options.max_chunk_bytes = 4096;
        options.max_answer_bytes = 512;  // so that inputs reach a partial mailbox answer
        options.api = true;
        options.token_secret_file = secret.string();
        options.updates_dir = (dir / "updates").string();
        options.update_signing_key_file = (dir / "signing.pem").string();
        return options;
    }

    ServerOptions options;
    RenewableStorage storage;
    AccessPolicy access;
    RelayTestHooks hooks;
    RelayContext context;
    ApiService api;
    http::Router router;
};

Relay* the_relay = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    the_relay = new Relay();  // lives for the whole run, like the server process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    the_relay->storage.renew();
    serve(the_relay->router, fuzz::input_text(data, size));
    return 0;
}
