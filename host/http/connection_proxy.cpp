// A trusted proxy's connection begins with a PROXY protocol header naming the
// client. It is read before anything else (before the TLS handshake, which
// then goes on with the client's own bytes), and exactly: the socket is
// peeked at, and only the header's bytes are taken from it.
#include "host/http/connection.h"

#include "host/http/engine_server.h"
#include "host/http/proxy_header.h"

#include <cerrno>

namespace raven::engine {

// Bytes peeked at that do not complete a header are all header bytes: they
// are taken, and the next peek waits for more. So a slow proxy costs no
// busy waiting, and the peek never reads past the header's most.
void Connection::readProxyHeader() {
    std::size_t taken = proxyBytes_.size();
    proxyBytes_.resize(kMaxProxyHeaderBytes);
    socket_.async_receive(
        asio::buffer(proxyBytes_.data() + taken, kMaxProxyHeaderBytes - taken), tcp::socket::message_peek,
        [self = shared_from_this(), this, taken](error_code ec, std::size_t n) {
            if (finished_) return;
            if (ec) {
                cutProxy(ec == asio::error::eof ? "closed before its PROXY header" : "read failed before its PROXY header");
                return;
            }
            ProxyHeader header;
            switch (parseProxyHeader(std::string_view(proxyBytes_.data(), taken + n), header)) {
            case ProxyParse::Invalid:
                cutProxy(header.error);
                return;
            case ProxyParse::NeedMore:
                proxyBytes_.resize(taken);
                if (takeProxyBytes(n)) readProxyHeader();
                return;
            case ProxyParse::Complete:
                proxyBytes_.resize(taken);
                if (takeProxyBytes(header.length - taken)) proxyHeaderRead(header.clientIp);
                return;
            }
        });
}

// Takes n bytes that a peek has shown are there, onto proxyBytes_.
bool Connection::takeProxyBytes(std::size_t n) {
    std::size_t at = proxyBytes_.size();
    proxyBytes_.resize(at + n);
    error_code ec;
    std::size_t got = asio::read(socket_, asio::buffer(proxyBytes_.data() + at, n), ec);
    if (ec || got != n) {
        cutProxy("read failed inside its PROXY header");
        return false;
    }
    lastActivity_ = Clock::now();
    return true;
}

// The client's address replaces the proxy's everywhere from here on. The
// proxy's connections were not counted per address at the accept (they
// carry many clients): the client is counted now, under the same limit.
void Connection::proxyHeaderRead(const std::string &clientIp) {
    std::string().swap(proxyBytes_);
    std::string counted = clientIp.empty() ? remoteIp_ : clientIp;
    if (!server_.admitPeer(counted)) {
        // As a direct client over the limit: closed unanswered.
        finish(SocketEngine::OpAccept, 0);
        return;
    }
    peerCounted_ = true;
    remoteIp_ = std::move(counted);
    begin();
}

void Connection::cutProxy(std::string_view reason) {
    server_.listener().onProxyRefused(server_, id_, remoteIp_, reason);
    finish(SocketEngine::OpReceive, EPROTO);
}

}  // namespace raven::engine
