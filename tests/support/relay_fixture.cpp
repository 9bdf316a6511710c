#include "support/relay_fixture.hpp"

#include <stdexcept>
#include <utility>

namespace velorin::testing {

relay::ServerOptions test_relay_options() {
    relay::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.log_requests = false;
    options.worker_threads = 32;
    return options;
}

TestRelay::TestRelay(RelayTransport transport, relay::ServerOptions options) {
    if (transport == RelayTransport::tls) {
        cert_dir_.emplace();
        certs_ = make_test_certs(cert_dir_->path());
        options.tls_cert_file = certs_->cert_file.string();
        options.tls_key_file = certs_->key_file.string();
    }
    server_ = std::make_unique<relay::RelayServer>(std::move(options));
    server_->start();
}

TestRelay::~TestRelay() {
    server_->stop();
}

const std::filesystem::path& TestRelay::ca_file() const {
    if (!certs_) {
        throw std::logic_error("this test relay speaks plain HTTP");
    }
    return certs_->ca_file;
}

}  // namespace velorin::testing
