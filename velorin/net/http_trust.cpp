// SPDX-License-Identifier: Apache-2.0
#include "velorin/net/http_trust.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include "velorin/common/errors.hpp"

namespace velorin {
namespace {

std::string _extra_ca_path() {
    const char* path = std::getenv("VELORIN_CA_FILE");
    return path == nullptr ? std::string() : std::string(path);
}

std::string _unreadable_extra_ca(const std::string& path) {
    return "cannot read the CA file named by VELORIN_CA_FILE: " + path;
}

template <typename T>
void _set_trust_option(CURL* handle, CURLoption option, T value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
        throw HttpError("unsupported HTTPS trust option");
    }
}

#ifndef _WIN32
// libcurl's own default roots: its CA file and folder, as built in.
struct SystemRoots {
    std::vector<std::string> files;
    std::string folder;
};

SystemRoots _system_roots() {
    SystemRoots roots;
    CURL* probe = curl_easy_init();
    if (probe != nullptr) {
        char* built_in = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &built_in) == CURLE_OK &&
            built_in != nullptr) {
            roots.files.emplace_back(built_in);
        }
#if LIBCURL_VERSION_NUM >= 0x075400
        built_in = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &built_in) == CURLE_OK &&
            built_in != nullptr) {
            roots.folder = built_in;
        }
#endif
        curl_easy_cleanup(probe);
    }
    roots.files.insert(roots.files.end(),
                       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                        "/etc/ssl/cert.pem"});
    return roots;
}

// The certificate store that all connections of the process share. It is read when the first
// TLS connection is set up, as libcurl would read its own, not before: a request that never
// connects (its name does not resolve) then does no certificate work that a process exiting
// under it could cut short. Made once and never freed: detached threads may still hold
// connections while the process exits.
class SharedStore {
  public:
    SharedStore() : usable_(_curl_uses_this_openssl()), extra_(_extra_ca_path()) {
        if (usable_ && !extra_.empty() && !std::ifstream(extra_, std::ios::binary)) {
            error_ = _unreadable_extra_ca(extra_);
        }
    }

    bool usable() const { return usable_; }
    // Set when the file named by VELORIN_CA_FILE cannot be opened.
    const std::string& error() const { return error_; }

    static CURLcode install(CURL*, void* ssl_context, void* self) {
        X509_STORE* store = static_cast<SharedStore*>(self)->_store();
        if (store == nullptr) {
            return CURLE_SSL_CACERT_BADFILE;
        }
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), store);
        return CURLE_OK;
    }

  private:
    // Another TLS library behind libcurl, or another OpenSSL, cannot take this store.
    static bool _curl_uses_this_openssl() {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return info != nullptr && info->ssl_version != nullptr &&
               std::string_view(info->ssl_version) ==
                   std::string("OpenSSL/") + OpenSSL_version(OPENSSL_FULL_VERSION_STRING);
    }

    // The store, read on the first call; null when it cannot be made or the extra file holds
    // no certificate, so that every connection fails rather than trust less than it was told.
    X509_STORE* _store() {
        std::call_once(read_, [this] {
            X509_STORE* store = X509_STORE_new();
            if (store == nullptr) {
                return;
            }
            const SystemRoots roots = _system_roots();
            for (const std::string& file : roots.files) {
                if (X509_STORE_load_file(store, file.c_str()) == 1) {
                    break;
                }
            }
            // The folder is looked up by hash as a chain needs it, not read whole.
            if (!roots.folder.empty()) {
                X509_STORE_load_path(store, roots.folder.c_str());
            }
            if (!extra_.empty() && X509_STORE_load_file(store, extra_.c_str()) != 1) {
                X509_STORE_free(store);
                return;
            }
            // As libcurl sets on the stores it makes: a trusted intermediate ends the chain.
            X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
            store_ = store;
        });
        return store_;
    }

    const bool usable_;
    const std::string extra_;
    std::string error_;
    std::once_flag read_;
    X509_STORE* store_ = nullptr;  // written once, under read_
};

SharedStore& _shared_store() {
    static SharedStore* store = new SharedStore();  // deliberately never freed, see above
    return *store;
}
#endif

bool _read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        return false;
    }
    out = content.str();
    return true;
}

// Without a shared store libcurl takes one CA bundle per connection, so the system's bundle and
// the extra file are joined once per process into one in-memory bundle.
struct CaBundle {
    bool active = false;
    std::string pem;
    std::string error;  // set when the extra file cannot be read; every HTTPS request fails
};

CaBundle _load_ca_bundle() {
    CaBundle bundle;
    const std::string extra_path = _extra_ca_path();
    if (extra_path.empty()) {
        return bundle;
    }
    bundle.active = true;
    std::string extra;
    if (!_read_file(extra_path, extra)) {
        bundle.error = _unreadable_extra_ca(extra_path);
        return bundle;
    }
#ifndef _WIN32
    for (const std::string& file : _system_roots().files) {
        if (_read_file(file, bundle.pem)) {
            break;
        }
    }
    bundle.pem += '\n';
#endif
    // On Windows the system's roots come from CURLSSLOPT_NATIVE_CA in addition to this bundle.
    bundle.pem += extra;
    return bundle;
}

const CaBundle& _ca_bundle() {
    static const CaBundle* bundle = new CaBundle(_load_ca_bundle());
    return *bundle;
}

void _fail_https_with(const std::string& error, bool https) {
    if (!error.empty() && https) {
        throw HttpError(error);
    }
}

}  // namespace

void configure_trust(CURL* handle, bool https) {
#ifdef _WIN32
    _set_trust_option(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#else
    SharedStore& shared = _shared_store();
    if (shared.usable()) {
        _fail_https_with(shared.error(), https);
        // Set for plain addresses too: a redirect may lead from one to an https address.
        _set_trust_option(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        _set_trust_option(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        _set_trust_option(handle, CURLOPT_SSL_CTX_FUNCTION, &SharedStore::install);
        _set_trust_option(handle, CURLOPT_SSL_CTX_DATA, &shared);
        return;
    }
#endif
    const CaBundle& bundle = _ca_bundle();
    if (!bundle.active) {
        return;
    }
    _fail_https_with(bundle.error, https);
    if (!bundle.error.empty()) {
        return;
    }
    // Set for plain addresses too, as above.
    curl_blob blob{const_cast<char*>(bundle.pem.data()), bundle.pem.size(), CURL_BLOB_NOCOPY};
    _set_trust_option(handle, CURLOPT_CAINFO_BLOB, &blob);
}

}  // namespace velorin
