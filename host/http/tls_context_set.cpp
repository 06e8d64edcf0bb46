#include <utility>  // before Asio: std::exchange under C++20

#include "host/http/tls_context_set.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>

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

// The contexts a client gets by naming a server, and the routine that picks
// one. Owned by the generation whose default context points to it (the
// contexts too); read only by handshakes, never changed after the set is in
// service.
struct SniTable {
    ServerNameFn serverName;
    std::vector<SSL_CTX *> contexts;  // index 1 first
};

int onServerName(SSL *ssl, int *, void *arg) {
    const auto *table = static_cast<const SniTable *>(arg);
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!name || !table->serverName) return SSL_TLSEXT_ERR_OK;
    int index = table->serverName(name);
    if (index > 0 && static_cast<std::size_t>(index) <= table->contexts.size())
        SSL_set_SSL_CTX(ssl, table->contexts[static_cast<std::size_t>(index) - 1]);
    return SSL_TLSEXT_ERR_OK;
}

// Gives the default context its table of named contexts and the callback.
std::shared_ptr<SniTable> attachSniTable(ssl::context &context, ServerNameFn serverName) {
    auto table = std::make_shared<SniTable>(SniTable{std::move(serverName), {}});
    SSL_CTX *native = context.native_handle();
    SSL_CTX_set_tlsext_servername_callback(native, &onServerName);
    SSL_CTX_set_tlsext_servername_arg(native, table.get());
    return table;
}

// OpenSSL's reason for the last failure (never the password: OpenSSL does
// not put it in its errors), or the error code's text.
std::string failureReason(const error_code &ec) {
    unsigned long code = ERR_peek_last_error();
    const char *reason = code ? ERR_reason_error_string(code) : nullptr;
    std::string text = reason ? reason : ec.message();
    ERR_clear_error();
    return text.empty() ? "unknown" : text;
}

std::int64_t certificateEnd(ssl::context &context) {
    X509 *cert = SSL_CTX_get0_certificate(context.native_handle());
    const ASN1_TIME *end = cert ? X509_get0_notAfter(cert) : nullptr;
    std::tm tm{};
    if (!end || ASN1_TIME_to_tm(end, &tm) != 1) return 0;
    return static_cast<std::int64_t>(timegm(&tm));
}

// One context from its files. The context is made even when a file fails
// (then `fault` says which and why): a default context that did not load
// still holds the server-name routine at start-up.
// ALPN: HTTP/2 when the client offers it and the server speaks it, else
// HTTP/1.1 (a client that offers neither gets HTTP/1.1 without ALPN).
template <bool WithH2>
int selectProtocol(SSL *, const unsigned char **out, unsigned char *outLength, const unsigned char *offered,
                   unsigned int offeredLength, void *) {
    static constexpr unsigned char kBoth[] = "\x02h2\x08http/1.1";
    static constexpr unsigned char kHttp1[] = "\x08http/1.1";
    const unsigned char *ours = WithH2 ? kBoth : kHttp1;
    auto oursLength = static_cast<unsigned int>(WithH2 ? sizeof kBoth - 1 : sizeof kHttp1 - 1);
    unsigned char *chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, ours, oursLength, offered, offeredLength) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

std::shared_ptr<ssl::context> loadContext(const TlsContextFiles &files, std::optional<TlsLoadFault> &fault,
                                          bool http2) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    auto failed = [&fault](const std::string &file, const error_code &ec) {
        if (!fault) fault = TlsLoadFault{file, failureReason(ec)};
        ERR_clear_error();
    };
    error_code ec;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                         ec);
    std::string password = files.keyPassword;
    context->set_password_callback([password](std::size_t, ssl::context::password_purpose) { return password; }, ec);
    if (ec || SSL_CTX_set_cipher_list(context->native_handle(), kTls12Ciphers) != 1) failed(files.certFile, ec);
    context->use_certificate_chain_file(files.certFile, ec);
    if (ec) failed(files.certFile, ec);
    context->use_private_key_file(files.keyFile, ssl::context::pem, ec);
    if (ec) failed(files.keyFile, ec);
    // A key of another type than the certificate's loads without complaint:
    // the pair is checked as such.
    if (!fault && SSL_CTX_check_private_key(context->native_handle()) != 1) failed(files.keyFile, ec);
    if (!files.caFile.empty()) {
        context->load_verify_file(files.caFile, ec);
        if (ec) failed(files.caFile, ec);
    }
    context->set_verify_mode(files.verifyMode == 1 ? ssl::verify_peer : ssl::verify_none, ec);
    // The certificate chain is built once here; left to OpenSSL, every
    // handshake would build and verify it again. The root stays out: a
    // client has to hold it already to trust it.
    if (!fault)
        SSL_CTX_build_cert_chain(context->native_handle(), SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR | SSL_BUILD_CHAIN_FLAG_NO_ROOT);
    ERR_clear_error();
    // Every context: a client that names a server gets that one's callback.
    SSL_CTX_set_alpn_select_cb(context->native_handle(), http2 ? &selectProtocol<true> : &selectProtocol<false>,
                               nullptr);
    // Idle connections give their record buffers back.
    SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // The password is needed no more: the key is loaded.
    SSL_CTX_set_default_passwd_cb(context->native_handle(), nullptr);
    return context;
}

}  // namespace

bool TlsContextSet::setup(const TlsContextFiles &files, ServerNameFn serverName) {
    clear();
    serverName_ = std::move(serverName);
    std::optional<TlsLoadFault> fault;
    auto context = loadContext(files, fault, http2_);
    auto generation = std::make_shared<Generation>();
    generation->sni = attachSniTable(*context, serverName_);
    generation->contexts.push_back(context);
    generation->ends.push_back(certificateEnd(*context));
    std::lock_guard lock(mutex_);
    current_ = std::move(generation);
    return !fault;
}

int TlsContextSet::add(const TlsContextFiles &files) {
    std::optional<TlsLoadFault> fault;
    auto context = loadContext(files, fault, http2_);
    std::lock_guard lock(mutex_);
    if (fault || !current_) return -1;
    static_cast<SniTable *>(current_->sni.get())->contexts.push_back(context->native_handle());
    current_->contexts.push_back(context);
    current_->ends.push_back(certificateEnd(*context));
    return static_cast<int>(current_->contexts.size()) - 1;
}

void TlsContextSet::clear() {
    std::lock_guard lock(mutex_);
    current_.reset();
    serverName_ = nullptr;
}

std::optional<TlsLoadFault> TlsContextSet::reload(const std::vector<TlsContextFiles> &files) {
    if (files.empty()) return TlsLoadFault{"", "no context"};
    auto generation = std::make_shared<Generation>();
    std::optional<TlsLoadFault> fault;
    for (const TlsContextFiles &f : files) {
        generation->contexts.push_back(loadContext(f, fault, http2_));
        if (fault) return fault;
        generation->ends.push_back(certificateEnd(*generation->contexts.back()));
    }
    auto table = attachSniTable(*generation->contexts.front(), serverName_);
    for (std::size_t i = 1; i < generation->contexts.size(); ++i)
        table->contexts.push_back(generation->contexts[i]->native_handle());
    generation->sni = std::move(table);
    std::lock_guard lock(mutex_);
    current_ = std::move(generation);
    return std::nullopt;
}

std::shared_ptr<const TlsContextSet::Generation> TlsContextSet::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

// Holding the default context holds its whole generation: the named
// contexts and the table its server-name callback reads.
std::shared_ptr<ssl::context> TlsContextSet::defaultContext() const {
    auto generation = current();
    return generation ? std::shared_ptr<ssl::context>(generation, generation->contexts.front().get()) : nullptr;
}

std::vector<std::int64_t> TlsContextSet::certificateEnds() const {
    auto generation = current();
    return generation ? generation->ends : std::vector<std::int64_t>{};
}

}  // namespace raven::engine
