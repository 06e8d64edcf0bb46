// A trusted proxy's connection begins with a PROXY protocol header naming the
// client. It is read before anything else (before the TLS handshake, which
// then goes on with the client's own bytes), and exactly: the socket is
// peeked at, and only the header's bytes are taken from it.
#include "host/http/connection.h"

#include "host/http/engine_server.h"
#include "host/http/proxy_header.h"

#include <sys/socket.h>

#include <cerrno>

namespace raven::engine {

// Bytes peeked at that do not complete a header are all header bytes: they
// are taken, and the next peek waits for the socket's next edge. So a slow
// proxy costs no busy waiting, and the peek never reads past the header's most.
void Connection::readProxyHeader() {
    while (!finished_ && readable_) {
        std::size_t taken = proxyBytes_.size();
        proxyBytes_.resize(kMaxProxyHeaderBytes);
        ssize_t n = ::recv(fd_, proxyBytes_.data() + taken, kMaxProxyHeaderBytes - taken, MSG_PEEK);
        int failure = n < 0 ? errno : 0;
        ProxyHeader header;
        ProxyParse parsed = ProxyParse::NeedMore;
        if (n > 0) parsed = parseProxyHeader(std::string_view(proxyBytes_.data(), taken + static_cast<std::size_t>(n)), header);
        proxyBytes_.resize(taken);  // the peeked bytes stay in the socket until taken
        if (failure == EINTR) continue;
        if (failure == EAGAIN || failure == EWOULDBLOCK) {
            readable_ = false;
            return;
        }
        if (n <= 0) {
            cutProxy(n == 0 ? "closed before its PROXY header" : "read failed before its PROXY header");
            return;
        }
        switch (parsed) {
        case ProxyParse::Invalid:
            cutProxy(header.error);
            return;
        case ProxyParse::NeedMore:
            if (!takeProxyBytes(static_cast<std::size_t>(n))) return;
            continue;
        case ProxyParse::Complete:
            if (takeProxyBytes(header.length - taken)) proxyHeaderRead(header.clientIp);
            return;
        }
    }
}

// Takes n bytes that a peek has shown are there, onto proxyBytes_.
bool Connection::takeProxyBytes(std::size_t n) {
    std::size_t at = proxyBytes_.size();
    proxyBytes_.resize(at + n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd_, proxyBytes_.data() + at + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            cutProxy("read failed inside its PROXY header");
            return false;
        }
        got += static_cast<std::size_t>(r);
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
