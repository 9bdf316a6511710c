// SPDX-License-Identifier: Apache-2.0
#pragma once

// An in-process relay on 127.0.0.1 with a free port, over plain HTTP or over TLS with a
// certificate from a CA made for the test.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "relay/relay_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace velorin::testing {

enum class RelayTransport { http, tls };

// Loopback, port 0, request log off, a few I/O threads, fault injection on.
relay::ServerOptions test_relay_options();
// The same with the API service on: relay routes then need its tokens.
relay::ServerOptions test_api_relay_options();

class TestRelay {
  public:
    // Starts serving at once. For TLS the certificate files of `options` are replaced. With
    // `options.api` on, an empty token secret file or updates folder is made in a temporary
    // folder that lives as long as the relay.
    explicit TestRelay(RelayTransport transport = RelayTransport::http,
                       relay::ServerOptions options = test_relay_options());
    ~TestRelay();
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    relay::RelayServer& server() { return *server_; }
    relay::RelayServer* operator->() { return server_.get(); }
    std::string url() const { return server_->url(); }
    bool uses_tls() const { return certs_.has_value(); }
    // The trust anchor for a TLS relay; throws for a plain HTTP relay.
    const std::filesystem::path& ca_file() const;

    // The API service's files; throw when the relay was started without the API service.
    std::filesystem::path token_secret_file() const;
    std::filesystem::path updates_dir() const;
    // Publishes `contents` as the update of `platform` at `version`, written under a temporary
    // name and renamed into place as an operator would; gives the published file.
    std::filesystem::path publish_update(const std::string& platform, const std::string& version,
                                         std::string_view contents) const;

  private:
    std::optional<TempDir> cert_dir_;
    std::optional<TestCerts> certs_;
    std::optional<TempDir> api_dir_;
    relay::ServerOptions options_;
    std::unique_ptr<relay::RelayServer> server_;
};

}  // namespace velorin::testing
