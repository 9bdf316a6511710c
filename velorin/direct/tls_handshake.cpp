// SPDX-License-Identifier: Apache-2.0
#include "velorin/direct/tls_handshake.hpp"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>

namespace velorin::detail {
namespace {

// Both suites hash with SHA-256, the hash the PSK is bound to.
constexpr const char* CIPHER_SUITES = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
// Drives a TLS 1.3 handshake that succeeds only on the link's pre-shared key, one nonblocking step
// at a time. The constructor ties socket, key and SSL together; OpenSSL then calls back for the
// key, which the dialer offers and the listener matches by identity. The owner polls fd(), for
// writing when wants_write() says so, and calls step() until the state is done or failed. The
// dialer is done after the handshake itself, the listener only after the first frame has arrived
// as well. After done, take() hands over the socket and the SSL.
constexpr unsigned char PSK_CIPHER[2] = {0x13, 0x01};  // TLS_AES_128_GCM_SHA256

std::string _openssl_error(const char* fallback) {
    const unsigned long code = ERR_get_error();
    // Empties this thread's error queue after taking the oldest entry. SSL_get_error looks at that
    // queue, so a leftover could make a later call, even on another connection, look failed.
    ERR_clear_error();
    if (code == 0)
        return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The PSK of one connection, reachable from OpenSSL's callbacks through the SSL's app data.
struct Psk {
    SecureBytes key;
    Bytes identity;
};

// Wraps the raw key in a session object, the form in which OpenSSL takes a TLS 1.3 external key;
// cipher and version must be set for it to be usable. The caller gets the only reference and the
// callbacks pass it on to OpenSSL. Returns null on failure, having freed any partial session.
SSL_SESSION* _psk_session(SSL* ssl, const Psk& psk) {
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, PSK_CIPHER);
    SSL_SESSION* session = SSL_SESSION_new();
    if (cipher == nullptr || session == nullptr ||
        SSL_SESSION_set1_master_key(session, psk.key.data(), psk.key.size()) != 1 ||
        SSL_SESSION_set_cipher(session, cipher) != 1 ||
        SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION) != 1) {
        SSL_SESSION_free(session);
        return nullptr;
    }
    return session;
}

int _use_psk(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* id_length,
             SSL_SESSION** session) {
    const auto* psk = static_cast<const Psk*>(SSL_get_app_data(ssl));
    *session = nullptr;
    // OpenSSL passes a digest when the hash is already fixed; a key bound to SHA-256 cannot serve
    // another, and returning 0 ends the handshake.
    if (psk == nullptr || (md != nullptr && md != EVP_sha256()))
        return 0;
    *session = _psk_session(ssl, *psk);
    if (*session == nullptr)
        return 0;
    *id = psk->identity.data();
    *id_length = psk->identity.size();
    return 1;
}

int _find_psk(SSL* ssl, const unsigned char* identity, size_t identity_length,
              SSL_SESSION** session) {
    const auto* psk = static_cast<const Psk*>(SSL_get_app_data(ssl));
    *session = nullptr;
    // Anyone else (a stranger, or our own dial with the other direction's key) ends here: no
    // certificate could take over, since there is none.
    if (psk == nullptr || identity_length != psk->identity.size() ||
        CRYPTO_memcmp(identity, psk->identity.data(), identity_length) != 0)
        return 0;
    *session = _psk_session(ssl, *psk);
    return *session != nullptr ? 1 : 0;
}

SSL_CTX* _make_context(bool server) {
    SSL_CTX* context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (context == nullptr)
        throw std::runtime_error("Could not make a TLS context.");
    const bool ok = SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) == 1 &&
                    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1 &&
                    SSL_CTX_set_ciphersuites(context, CIPHER_SUITES) == 1 &&
                    SSL_CTX_set1_groups_list(context, "X25519") == 1;
    if (!ok) {
        SSL_CTX_free(context);
        throw std::runtime_error("Could not set up a TLS context: " +
                                 _openssl_error("unknown error"));
    }
    // psk_ke (a PSK without a key exchange) stays off: SSL_OP_ALLOW_NO_DHE_KEX is never set.
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // A write may finish after only part of the data, and a retry may pass the same bytes from a
    // different address; without the second mode OpenSSL rejects a moved buffer.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (server) {
        SSL_CTX_set_psk_find_session_callback(context, _find_psk);
    } else {
        // Nothing to trust: a server that answers with a certificate instead of the PSK fails.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_max_cert_list(context, 4096);
        SSL_CTX_set_psk_use_session_callback(context, _use_psk);
    }
    return context;
}

// Both contexts are made on the first call, whichever side asks, and live until the process ends.
// Static initialisation is thread-safe, and if it throws, the next call tries again.
SSL_CTX* _context(bool server) {
    static SSL_CTX* const server_context = _make_context(true);
    static SSL_CTX* const client_context = _make_context(false);
    return server ? server_context : client_context;
}

}  // namespace

// Kept on the heap so that the address of psk, which the SSL stores, survives a move of the
// TlsHandshake. Members are destroyed in reverse order, so the SSL goes before the socket its BIO
// uses.
struct TlsHandshake::Parts {
    Socket socket;
    SslHandle ssl;
    Psk psk;
    bool server = false;
    bool handshaken = false;
    std::size_t first_frame_read = 0;
    std::uint8_t first_frame[sizeof FIRST_FRAME] = {};
};

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TlsHandshake::TlsHandshake(Socket socket, const LinkPsk& psk, bool server, double deadline)
    : parts_(std::make_unique<Parts>()), deadline_(deadline) {
    parts_->socket = std::move(socket);
    parts_->psk = Psk{psk.key, psk.identity};
    parts_->server = server;
    parts_->ssl.reset(SSL_new(_context(server)));
    if (!parts_->ssl)
        throw std::runtime_error("Could not start a TLS connection.");
    SSL* ssl = parts_->ssl.get();
    SSL_set_app_data(ssl, &parts_->psk);
    BIO* bio = new_socket_bio(parts_->socket);
    // Passing one BIO for both directions hands over its single reference; SSL_free releases it.
    SSL_set_bio(ssl, bio, bio);
    if (server)
        SSL_set_accept_state(ssl);
    else
        SSL_set_connect_state(ssl);
}

// Defined here because destroying or replacing the unique_ptr needs the complete Parts type, which
// the header only declares.
TlsHandshake::~TlsHandshake() = default;
TlsHandshake::TlsHandshake(TlsHandshake&&) noexcept = default;
TlsHandshake& TlsHandshake::operator=(TlsHandshake&&) noexcept = default;

int TlsHandshake::fd() const {
    return parts_->socket.fd();
}

// Done and failed are final: further calls return them without touching the SSL. While running, a
// call resumes where the last one stopped, either in the handshake or in the first frame. The
// deadline is not checked here; the caller has to compare it.
TlsHandshake::State TlsHandshake::step() {
    if (state_ != State::running)
        return state_;
    SSL* ssl = parts_->ssl.get();
    const auto fail = [&](std::string why) {
        error_ = std::move(why);
        state_ = State::failed;
        return state_;
    };
    const auto wait_or_fail = [&](int result) {
        const int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // Tells the caller which readiness to poll for; the state stays running, and the same
            // SSL call is repeated on the next step.
            wants_write_ = error == SSL_ERROR_WANT_WRITE;
            return state_;
        }
        if (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL)
            return fail("the connection closed during the handshake");
        return fail(_openssl_error("TLS handshake failed"));
    };
    if (!parts_->handshaken) {
        const int result = SSL_do_handshake(ssl);
        if (result != 1)
            return wait_or_fail(result);
        // Only a handshake on our PSK counts, never one on anything else OpenSSL could accept.
        if (SSL_version(ssl) != TLS1_3_VERSION || SSL_session_reused(ssl) != 1)
            return fail("the handshake did not use the link's key");
        parts_->handshaken = true;
        wants_write_ = false;
        if (!parts_->server) {
            state_ = State::done;
            return state_;
        }
    }
    // Asks only for the bytes still missing, so whatever the dialer sends after the first frame
    // stays in the SSL for the link. If 2 of the 5 bytes arrive, the next read asks for 3 at
    // offset 2.
    while (parts_->first_frame_read < sizeof FIRST_FRAME) {
        std::size_t got = 0;
        const int result = SSL_read_ex(ssl, parts_->first_frame + parts_->first_frame_read,
                                       sizeof FIRST_FRAME - parts_->first_frame_read, &got);
        if (result != 1)
            return wait_or_fail(result);
        parts_->first_frame_read += got;
    }
    if (std::memcmp(parts_->first_frame, FIRST_FRAME, sizeof FIRST_FRAME) != 0)
        return fail("the dialer's first frame was not a keep-alive");
    state_ = State::done;
    return state_;
}

TlsConnection TlsHandshake::take() {
    // The stored pointer leads into Parts, which dies with this object while the SSL lives on.
    // Call this once: afterwards the socket and the SSL here are empty, and fd() gives -1.
    SSL_set_app_data(parts_->ssl.get(), nullptr);
    return TlsConnection{std::move(parts_->socket), std::move(parts_->ssl)};
}

}  // namespace velorin::detail
