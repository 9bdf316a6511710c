// The relay's request handling, without sockets: the input is the byte stream of one kept-alive
// connection, fed to the HTTP server's own request processing, so that request parsing,
// routing, the access check and every relay and API service route see it as they would from a
// client. Access needs the relay key FUZZ_RELAY_KEY or a token signed with the fixed token
// secret below (the seeds carry both), so the denied path and the served path are both reached.
// Stored messages and chunks are forgotten after every input.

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

#include <httplib.h>

#include "fuzz/fuzz_support.hpp"
#include "relay/access.hpp"
#include "relay/api_service.hpp"
#include "relay/faults.hpp"
#include "relay/json_answers.hpp"
#include "relay/relay_routes.hpp"
#include "relay/relay_server.hpp"
#include "relay/storage.hpp"

using namespace velorin;
using namespace velorin::relay;
namespace fs = std::filesystem;

namespace {

constexpr const char* FUZZ_RELAY_KEY = "fuzz-relay-key";
// 32 bytes of "t": tokens in the seed inputs were signed with it.
constexpr std::string_view TOKEN_SECRET = "tttttttttttttttttttttttttttttttt";
constexpr int MAX_REQUESTS_PER_INPUT = 16;

// One connection's bytes: reads give the input in order, writes are counted and dropped.
class MemoryStream final : public httplib::Stream {
  public:
    explicit MemoryStream(std::string_view input) : input_(input) {}

    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, std::size_t size) override {
        const std::size_t count = std::min(size, input_.size() - offset_);
        std::memcpy(ptr, input_.data() + offset_, count);
        offset_ += count;
        return static_cast<ssize_t>(count);
    }
    ssize_t write(const char*, std::size_t size) override { return static_cast<ssize_t>(size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "192.0.2.7";
        port = 40000;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "192.0.2.1";
        port = 8080;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

    bool exhausted() const { return offset_ == input_.size(); }

  private:
    std::string_view input_;
    std::size_t offset_ = 0;
};

// The memory store, renewed between inputs so that one input never depends on another.
class RenewableStorage final : public Storage {
  public:
    RenewableStorage() { renew(); }
    void renew() { inner_ = make_memory_storage(limits()); }

    AppendOutcome append_message(const std::string& session_id, std::string sender,
                                 std::string members, double received_at) override {
        return inner_->append_message(session_id, std::move(sender), std::move(members),
                                      received_at);
    }
    std::vector<MessagePtr> messages_after(const std::string& session_id, std::uint64_t after,
                                           const std::string& exclude) override {
        return inner_->messages_after(session_id, after, exclude);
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
    static StorageLimits limits() {
        StorageLimits limits;
        limits.max_messages_per_mailbox = 4;
        limits.max_total_chunk_bytes = 64;
        return limits;
    }

    std::unique_ptr<Storage> inner_;
};

class InMemoryServer final : public httplib::Server {
  public:
    void serve(std::string_view bytes) {
        MemoryStream stream(bytes);
        bool closed = false;
        for (int i = 0; i < MAX_REQUESTS_PER_INPUT && !closed && !stream.exhausted(); ++i) {
            if (!process_request(stream, false, closed, nullptr)) {
                break;
            }
        }
    }
};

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
          context{
              storage, access, faults, hooks, options.max_message_bytes, options.max_chunk_bytes},
          api(options) {
        access.set_token_validator(api.relay_token_validator());
        http.set_payload_max_length(std::max(options.max_chunk_bytes, options.max_message_bytes));
        http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
            fill_empty_error(response);
        });
        register_relay_routes(http, context);
        api.register_routes(http, [] { return std::string("http://192.0.2.1:8080"); });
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
        options.api = true;
        options.token_secret_file = secret.string();
        options.updates_dir = (dir / "updates").string();
        options.update_signing_key_file = (dir / "signing.pem").string();
        return options;
    }

    ServerOptions options;
    RenewableStorage storage;
    AccessPolicy access;
    FaultInjector faults;
    RelayTestHooks hooks;
    RelayContext context;
    ApiService api;
    InMemoryServer http;
};

Relay* the_relay = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    the_relay = new Relay();  // lives for the whole run, like the server process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    the_relay->storage.renew();
    the_relay->http.serve(fuzz::input_text(data, size));
    return 0;
}
