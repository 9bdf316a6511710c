// SPDX-License-Identifier: Apache-2.0
#include "support/test_certs.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "velorin/common/c_handle.hpp"

namespace velorin::testing {
namespace {

using KeyHandle = CHandle<EVP_PKEY, EVP_PKEY_free>;
using CertHandle = CHandle<X509, X509_free>;

// Turns a failed OpenSSL call into an exception that names the step, which ends make_test_certs at
// the first failure.
void _check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what + " failed");
    }
}

// The CA takes the default, so only the server's key follows the caller's choice. The RSA size is
// cast because the variadic EVP_PKEY_Q_keygen reads it as a size_t.
KeyHandle _new_key(ServerKey kind = ServerKey::ecdsa) {
    // P-256 keeps generation fast; every TLS 1.2/1.3 peer here accepts ECDSA.
    KeyHandle key(kind == ServerKey::rsa
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048))
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    _check(key != nullptr, "key generation");
    return key;
}

// Takes the value in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. Values such as "hash" and "keyid:always" are worked out from the two certificates in the
// context, so cert needs its public key first, and issuer its own key identifier.
void _add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    CHandle<X509_EXTENSION, X509_EXTENSION_free> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    _check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so ext still frees its own; -1 appends.
    _check(X509_add_ext(cert, ext.get(), -1) == 1, "adding an extension");
}

// Each run makes a CA of the same name, and clients tell certificates apart by issuer and serial,
// so serials must not repeat.
void _set_random_serial(X509* cert) {
    unsigned char raw[16];
    _check(RAND_bytes(raw, sizeof raw) == 1, "serial number");
    // A first byte of 0x9c becomes 0x1c: with the top bit clear, DER needs no leading zero byte
    // and the serial fits in 16 bytes.
    raw[0] &= 0x7f;  // positive
    const CHandle<BIGNUM, BN_free> number(BN_bin2bn(raw, sizeof raw, nullptr));
    _check(number != nullptr, "serial number");
    _check(BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) != nullptr,
           "serial number");
}

// Leaves the issuer, the extensions and the signature to the caller.
CertHandle _new_cert(EVP_PKEY* key, const char* common_name) {
    CertHandle cert(X509_new());
    _check(cert != nullptr, "certificate allocation");
    // Versions are encoded from zero: 2 means X.509 v3, the version that allows extensions.
    _check(X509_set_version(cert.get(), 2) == 1, "certificate version");
    _set_random_serial(cert.get());
    // Back-dated a little so clock skew between steps never makes it "not yet valid".
    _check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "validity");
    _check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) != nullptr, "validity");
    _check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    // This points into the certificate, so the entry is added in place and the name is not freed
    // here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    _check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                      0) == 1,
           "subject name");
    return cert;
}

// The callback returns 1 on success, as the PEM_write_bio functions do. Mode "w" replaces an
// existing file.
void _write_pem(const std::filesystem::path& path, const std::function<int(BIO*)>& write) {
    CHandle<BIO, BIO_free> bio(BIO_new_file(path.c_str(), "w"));
    _check(bio != nullptr, "opening a PEM file");
    _check(write(bio.get()) == 1, "writing a PEM file");
}

}  // namespace

// Builds a self-signed CA, then a server certificate signed with the CA's key, and writes files
// only once both are complete. Each is signed last, because the signature covers every field and
// extension set before it.
TestCerts make_test_certs(const std::filesystem::path& folder, ServerKey kind) {
    const KeyHandle ca_key = _new_key();
    const CertHandle ca = _new_cert(ca_key.get(), "Velorin Test CA");
    _check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1, "issuer");
    _add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    _add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be in place before the server's authority key identifier, which copies it.
    _add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's size, hence the test for more than zero.
    _check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the CA");

    const KeyHandle server_key = _new_key(kind);
    const CertHandle server = _new_cert(server_key.get(), "localhost");
    _check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) == 1, "issuer");
    _add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    // keyEncipherment is what RSA key exchange in TLS 1.2 asks of an RSA certificate.
    _add_extension(server.get(), ca.get(), NID_key_usage,
                   "critical,digitalSignature,keyEncipherment");
    _add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // Clients match an IP address against IP entries only, so a DNS entry alone would fail for
    // 127.0.0.1.
    _add_extension(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    _add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    _check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "signing the server");

    TestCerts certs{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
    _write_pem(certs.ca_file, [&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); });
    _write_pem(certs.cert_file, [&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); });
    // No cipher and no passphrase: the key is written unencrypted, so a server can load it without
    // a prompt.
    _write_pem(certs.key_file, [&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr,
                                        nullptr);
    });
    return certs;
}

}  // namespace velorin::testing
