// SPDX-License-Identifier: Apache-2.0
#include "support/relay_fixture.hpp"

#include <fstream>
#include <stdexcept>
#include <utility>

#include "relay/updates.hpp"

namespace velorin::testing {

// Prepares options for a relay and runs it inside the test process for the lifetime of a
// TestRelay. The constructor fills in the certificate, secret and updates paths that are needed
// before it builds and starts the server. The finished options are kept, and the path accessors
// and publish_update work from that copy.
relay::ServerOptions test_relay_options() {
    relay::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.log_requests = false;
    options.worker_threads = 4;
    options.first_seq = 1;  // readable numbers in assertions
    options.fault_injection = true;
    return options;
}

relay::ServerOptions test_api_relay_options() {
    relay::ServerOptions options = test_relay_options();
    options.api = true;
    return options;
}

TestRelay::TestRelay(RelayTransport transport, relay::ServerOptions options) {
    if (transport == RelayTransport::tls) {
        cert_dir_.emplace();
        certs_ = make_test_certs(cert_dir_->path());
        options.tls_cert_file = certs_->cert_file.string();
        options.tls_key_file = certs_->key_file.string();
    }
    // The temporary folder is made only if at least one path is missing; a path given by the
    // caller is kept.
    if (options.api && (options.token_secret_file.empty() || options.updates_dir.empty())) {
        api_dir_.emplace();
        if (options.token_secret_file.empty()) {
            // Only the path is chosen here, whereas the updates folder below is also created.
            options.token_secret_file = (api_dir_->path() / "token.secret").string();
        }
        if (options.updates_dir.empty()) {
            options.updates_dir = (api_dir_->path() / "updates").string();
            std::filesystem::create_directories(options.updates_dir);
        }
    }
    // Copied before the move below, which may leave `options` emptied.
    options_ = options;
    server_ = std::make_unique<relay::RelayServer>(std::move(options));
    server_->start();
}

// Stops the server while the temporary folders still exist, as members are destroyed only after
// this body.
TestRelay::~TestRelay() {
    server_->stop();
}

const std::filesystem::path& TestRelay::ca_file() const {
    if (!certs_) {
        throw std::logic_error("this test relay speaks plain HTTP");
    }
    return certs_->ca_file;
}

std::filesystem::path TestRelay::token_secret_file() const {
    if (!options_.api) {
        throw std::logic_error("this test relay runs without the API service");
    }
    return options_.token_secret_file;
}

std::filesystem::path TestRelay::updates_dir() const {
    if (!options_.api || options_.updates_dir.empty()) {
        throw std::logic_error("this test relay publishes no updates");
    }
    return options_.updates_dir;
}

// For version "1.2.0" the name is the prefix followed by "1.2.0.exe", written first with ".part"
// added. An existing file of that name is replaced.
std::filesystem::path TestRelay::publish_update(const std::string& platform,
                                                const std::string& version,
                                                std::string_view contents) const {
    const auto folder = updates_dir() / platform;
    std::filesystem::create_directories(folder);
    const auto target = folder / (std::string(relay::UPDATE_FILE_PREFIX) + version + ".exe");
    auto partial = target;
    partial += ".part";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        // Flushing brings out a write error before the file is published; the end of the block
        // then closes it ahead of the rename.
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + partial.string());
        }
    }
    std::filesystem::rename(partial, target);
    return target;
}

}  // namespace velorin::testing
