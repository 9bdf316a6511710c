// SPDX-License-Identifier: Apache-2.0
#pragma once

// A certificate authority and a server certificate made at test time, so TLS tests run with
// verification on and no key material is kept in the repository.

#include <filesystem>

namespace velorin::testing {

struct TestCerts {
    std::filesystem::path ca_file;    // PEM certificate of the test CA (the trust anchor)
    std::filesystem::path cert_file;  // PEM server certificate for "localhost" and 127.0.0.1
    std::filesystem::path key_file;   // PEM private key of the server certificate
};

// The server certificate's key: ECDSA P-256, or RSA for what only RSA certificates allow.
enum class ServerKey { ecdsa, rsa };

// Writes ca.pem, server.pem and server-key.pem into `folder` (which must exist), each new.
// Throws std::runtime_error when OpenSSL fails.
TestCerts make_test_certs(const std::filesystem::path& folder, ServerKey kind = ServerKey::ecdsa);

}  // namespace velorin::testing
