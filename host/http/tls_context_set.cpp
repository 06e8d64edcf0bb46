#include <utility>  // before Asio: std::exchange under C++20

#include "host/http/tls_context_set.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace raven::engine {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

// TLS 1.2 only with forward secrecy (ECDHE) and AEAD ciphers: no static RSA
// key exchange, no CBC. The ECDSA suites serve an EC key, the RSA ones an
// RSA key. TLS 1.3's own suites are all of that kind and stay as they are.
constexpr const char *kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

bool TlsContextSet::setup(int verifyMode, const std::string &certFile, const std::string &keyFile,
                          const std::string &keyPassword, const std::string &caFile, ServerNameFn serverName) {
    clear();
    serverName_ = std::move(serverName);
    bool ok = add(verifyMode, certFile, keyFile, keyPassword, caFile) == 0;
    if (!contexts_.empty()) {
        SSL_CTX *context = contexts_.front()->native_handle();
        SSL_CTX_set_tlsext_servername_callback(context, &TlsContextSet::serverNameCallback);
        SSL_CTX_set_tlsext_servername_arg(context, this);
    }
    return ok;
}

int TlsContextSet::add(int verifyMode, const std::string &certFile, const std::string &keyFile,
                       const std::string &keyPassword, const std::string &caFile) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    error_code ec;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                         ec);
    context->set_password_callback([keyPassword](std::size_t, ssl::context::password_purpose) { return keyPassword; },
                                   ec);
    bool ok = !ec && SSL_CTX_set_cipher_list(context->native_handle(), kTls12Ciphers) == 1;
    context->use_certificate_chain_file(certFile, ec);
    ok = ok && !ec;
    context->use_private_key_file(keyFile, ssl::context::pem, ec);
    ok = ok && !ec;
    if (!caFile.empty()) {
        context->load_verify_file(caFile, ec);
        ok = ok && !ec;
    }
    context->set_verify_mode(verifyMode == 1 ? ssl::verify_peer : ssl::verify_none, ec);
    // The certificate chain is built once here; left to OpenSSL, every
    // handshake would build and verify it again. The root stays out: a
    // client has to hold it already to trust it.
    if (ok) SSL_CTX_build_cert_chain(context->native_handle(), SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR | SSL_BUILD_CHAIN_FLAG_NO_ROOT);
    ERR_clear_error();
    // Idle connections give their record buffers back.
    SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // Only the default context's failure goes unreported: it still serves as
    // the holder of the server-name routine.
    if (!ok && !contexts_.empty()) return -1;
    contexts_.push_back(std::move(context));
    return ok ? static_cast<int>(contexts_.size()) - 1 : -1;
}

void TlsContextSet::clear() {
    contexts_.clear();
    serverName_ = nullptr;
}

int TlsContextSet::onServerName(SSL *ssl) {
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!name || !serverName_) return SSL_TLSEXT_ERR_OK;
    int index = serverName_(name);
    if (index > 0 && static_cast<std::size_t>(index) < contexts_.size())
        SSL_set_SSL_CTX(ssl, contexts_[static_cast<std::size_t>(index)]->native_handle());
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace raven::engine
