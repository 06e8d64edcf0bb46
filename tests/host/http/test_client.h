// A blocking HTTP/WebSocket test client over plain TCP or TLS with a time-out
// on every step, so a missing answer fails a test instead of hanging it.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <optional>
#include <string>

namespace raven::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Response = bhttp::response<bhttp::string_body>;

// Each step starts one asynchronous operation on io_, then runs io_ until it has no work left, and
// reads the outcome from a flag the handler set. The deadline set on the TCP stream before each
// step cancels a pending operation when it passes, so the run returns with an error instead of
// blocking. Calls after connect need connect to have succeeded, since they dereference tcp_.
class TestClient {
public:
    explicit TestClient(std::chrono::seconds timeout = std::chrono::seconds(20)) : timeout_(timeout) {
        // verify_none lets the handshake go ahead whatever certificate the server shows, so a
        // self-signed one does not fail it.
        tlsContext_.set_verify_mode(asio::ssl::verify_none);
    }

    // localIp lets one test ask from its own loopback address; preamble goes
    // out first, before any TLS handshake (a PROXY protocol header).
    bool connect(std::uint16_t port, bool tls, const std::string &serverName = "",
                 const std::string &localIp = "127.0.0.1", const std::string &preamble = "") {
        beast::error_code ec;
        // emplace builds a fresh stream on io_ for each connect.
        tcp_.emplace(io_);
        beast::tcp_stream &t = *tcp_;
        t.socket().open(asio::ip::tcp::v4(), ec);
        t.socket().bind({asio::ip::make_address(localIp), 0}, ec);
        // One check after both calls: a failed open leaves the socket closed, so bind reports an
        // error too. Port 0 lets the system choose the source port while localIp fixes the source
        // address.
        if (ec) return false;
        t.expires_after(timeout_);
        bool ok = false;
        t.async_connect({asio::ip::make_address("127.0.0.1"), port}, [&](beast::error_code e) { ok = !e; });
        runAll();
        if (!ok) return false;
        if (!preamble.empty()) {
            t.expires_after(timeout_);
            // The preamble goes raw on the TCP stream, so the server reads it before the TLS
            // ClientHello.
            asio::async_write(t, asio::buffer(preamble), [&](beast::error_code e, std::size_t) { ok = !e; });
            runAll();
            if (!ok) return false;
        }
        if (!tls) return true;
        // The TLS stream holds a reference to *tcp_, so the deadline set on tcp_ also bounds the
        // handshake and every later TLS read and write.
        tls_.emplace(t, tlsContext_);
        // The server name is sent only when given; an empty one means no name goes in the
        // ClientHello.
        if (!serverName.empty()) SSL_set_tlsext_host_name(tls_->native_handle(), serverName.c_str());
        t.expires_after(timeout_);
        tls_->async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) { ok = !e; });
        runAll();
        return ok;
    }

    bool write(const std::string &bytes) {
        bool ok = false;
        tcp_->expires_after(timeout_);
        with([&](auto &s) {
            asio::async_write(s, asio::buffer(bytes), [&](beast::error_code e, std::size_t) { ok = !e; });
        });
        runAll();
        return ok;
    }

    // False when no complete answer came before the time-out or the close.
    bool read(Response &response) {
        bool ok = false;
        bhttp::response_parser<bhttp::string_body> parser;
        // 2^40 bytes, so a large test body is not cut off by the parser's own limit.
        parser.body_limit(std::uint64_t(1) << 40);
        tcp_->expires_after(timeout_);
        // buffer_ keeps whatever arrives past this response, which the next read, readBytes or
        // closedByPeer use first.
        with([&](auto &s) { bhttp::async_read(s, buffer_, parser, [&](beast::error_code e, std::size_t) { ok = !e; }); });
        runAll();
        // The parsed part is handed back even when ok is false, so a caller can look at a partial
        // response.
        response = parser.release();
        return ok;
    }

    // Exactly n bytes (what an earlier read left over first).
    std::optional<std::string> readBytes(std::size_t n) {
        while (buffer_.size() < n) {
            beast::error_code ec;
            std::size_t got = 0;
            tcp_->expires_after(timeout_);
            with([&](auto &s) {
                // At least 4096 bytes are asked for: with n = 10 and 3 buffered, 4096 is prepared,
                // not 7.
                s.async_read_some(buffer_.prepare(std::max<std::size_t>(n - buffer_.size(), 4096)),
                                  [&](beast::error_code e, std::size_t k) {
                                      ec = e;
                                      got = k;
                                  });
            });
            runAll();
            // Committed before the error check, so bytes that came together with an end of stream
            // stay in buffer_.
            buffer_.commit(got);
            if (ec) return std::nullopt;
        }
        std::string out(static_cast<const char *>(buffer_.data().data()), n);
        buffer_.consume(n);
        return out;
    }

    // True when the server closed the connection (not a time-out) before
    // sending anything more.
    bool closedByPeer() {
        beast::error_code result;
        // Bytes already buffered count as something more sent, so the answer is false without
        // reading.
        std::size_t got = buffer_.size();
        if (got == 0) {
            tcp_->expires_after(timeout_);
            with([&](auto &s) {
                s.async_read_some(buffer_.prepare(4096), [&](beast::error_code e, std::size_t n) {
                    result = e;
                    got = n;
                });
            });
            runAll();
        }
        // An end of stream or a reset counts as closed; a time-out, or any byte read, does not.
        return got == 0 && result && result != beast::error::timeout;
    }

    std::string peerCommonName() {
        if (!tls_) return {};
        // The get1 call takes a reference of its own on the certificate, which X509_free drops.
        X509 *cert = SSL_get1_peer_certificate(tls_->native_handle());
        if (!cert) return {};
        // Zeroed so a certificate without a common name gives an empty string; a longer name is
        // cut to 255 characters.
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
        X509_free(cert);
        return name;
    }

    // Plain TCP only: says the client is done sending, and keeps reading.
    bool shutdownSend() {
        beast::error_code ec;
        tcp_->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        return !ec;
    }

    static std::string get(const std::string &path, const std::string &method = "GET") {
        return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    }
    static std::string post(const std::string &path, const std::string &body) {
        // Content-Length is the body's size: body "abc" gives "Content-Length: 3".
        return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

private:
    template <class F>
    void with(F &&f) {
        // The generic lambda lets the same operation run on either stream type.
        if (tls_)
            f(*tls_);
        else
            f(*tcp_);
    }
    void runAll() {
        // io_.run() stops the context once it runs out of work; without restart, every later run
        // would return at once.
        io_.restart();
        io_.run();
    }

    std::chrono::seconds timeout_;
    asio::io_context io_;
    asio::ssl::context tlsContext_{asio::ssl::context::tls_client};
    std::optional<beast::tcp_stream> tcp_;
    // Declared after tcp_, so it is destroyed first, before the stream it refers to.
    std::optional<asio::ssl::stream<beast::tcp_stream &>> tls_;
    beast::flat_buffer buffer_;
};

}  // namespace raven::test
