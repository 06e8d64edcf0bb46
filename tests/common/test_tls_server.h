// A one-thread HTTPS server on 127.0.0.1 for tests, with a freshly made
// self-signed certificate for the address 127.0.0.1. Every connection gets the
// same response. certificatePem() lets a client trust it explicitly.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace raven::test {

// Setup order matters: the key, certificate and context exist before the thread starts, so run()
// only reads them. The destructor wakes and joins the thread before it frees them.
class TestTlsServer {
public:
    explicit TestTlsServer(std::string response) : response_(std::move(response)) {
        // A client that gives up on the certificate closes while we still write.
        ::signal(SIGPIPE, SIG_IGN);
        key_ = EVP_EC_gen("P-256");
        cert_ = X509_new();
        // The value 2 means an X.509 v3 certificate, which is what the extensions added below
        // require.
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
        // The certificate is valid from a minute ago until an hour from now, so a small clock
        // difference does not reject it.
        X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
        X509_set_pubkey(cert_, key_);
        X509_NAME *name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert_, name);
        addExtension(NID_subject_alt_name, "IP:127.0.0.1");
        // Marking the certificate as a CA lets this self-signed certificate also serve as the
        // trust anchor handed out by certificatePem().
        addExtension(NID_basic_constraints, "critical,CA:TRUE");
        // Signing comes last because every field and extension set before it is covered by the
        // signature.
        X509_sign(cert_, key_, EVP_sha256());

        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, cert_);
        SSL_CTX_use_PrivateKey(ctx_, key_);

        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The port stays zero, so the kernel picks a free one, which getsockname reads back below.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(listenFd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // run() polls the read end of this pipe, and one byte written by the destructor stops its
        // loop.
        if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
        thread_ = std::thread([this] { run(); });
    }
    ~TestTlsServer() {
        char byte = 1;
        if (::write(wake_[1], &byte, 1) < 0) {
        }
        // The thread may be inside SSL_accept or SSL_read using ctx_, so it must finish before
        // SSL_CTX_free.
        thread_.join();
        ::close(listenFd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        SSL_CTX_free(ctx_);
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    TestTlsServer(const TestTlsServer &) = delete;
    TestTlsServer &operator=(const TestTlsServer &) = delete;

    std::string url(const std::string &path = "/") const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Requests that came through a completed handshake and were answered.
    int answered() const { return answered_.load(); }
    std::string certificatePem() const {
        BIO *bio = BIO_new(BIO_s_mem());
        // The PEM text is copied out of the memory BIO before BIO_free releases the buffer that
        // data points into.
        PEM_write_bio_X509(bio, cert_);
        char *data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return pem;
    }

private:
    void addExtension(int nid, const char *value) {
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        // Subject and issuer are both cert_ because the certificate signs itself.
        X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
        // A value that cannot be turned into an extension is skipped without error.
        if (X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value)) {
            X509_add_ext(cert_, ext, -1);
            X509_EXTENSION_free(ext);
        }
    }

    void run() {
        for (;;) {
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            // A wake byte ends the loop before accepting, even if a connection is waiting.
            if (fds[1].revents) return;
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            timeval limit{10, 0};  // a client that stalls cannot hold the server
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            SSL *ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            // A client that rejects the certificate fails the handshake here and is only freed and
            // closed, so it is never counted.
            if (SSL_accept(ssl) == 1) {
                std::string request;
                char chunk[4096];
                int n;
                // Reading stops at the blank line ending the head, or on close, error or the
                // ten-second timeout. Any body is left unread.
                while (request.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, chunk, sizeof chunk)) > 0)
                    request.append(chunk, static_cast<std::size_t>(n));
                // The count rises whether or not the head arrived complete, once the handshake
                // succeeded.
                answered_.fetch_add(1);
                SSL_write(ssl, response_.data(), static_cast<int>(response_.size()));
                // This sends close_notify once and does not wait for the client's reply.
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(fd);
        }
    }

    // These bytes are written as-is to every client; nothing adds a status line or headers.
    std::string response_;
    EVP_PKEY *key_ = nullptr;
    X509 *cert_ = nullptr;
    SSL_CTX *ctx_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<int> answered_{0};  // written by the server thread, read by the test
    std::thread thread_;
};

}  // namespace raven::test
